/*
 * Turns the reply text into a DbAccessInfo through a parsed document and a fixed field table,
 * stopping at the first error.
 */
#include "plugins/helpers/db_access_info.hpp"

#include "plugins/helpers/reply_reader.hpp"

namespace tessorim {

Result<DbAccessInfo, std::string> read_db_access_info(std::string_view text) {
  static constexpr reply::FieldSpec kFields[] = {
      {"status", true}, {"login", false}, {"pass", false}, {"host", false}, {"error", false}};
  auto doc = reply::parse(text);
  if (!doc.ok()) return doc.error();
  auto fields = reply::record_fields(DocView(doc.value()), kDbAccessInfoTexts, kFields);
  if (!fields.ok()) return fields.error();
  const auto& f = fields.value();
  DbAccessInfo info;
  if (auto err = reply::string(*f[0], info.status)) return *err;
  // The order follows kFields after `status`, so f[i + 1] fills optional[i]: i = 2 reads `host`.
  // Reordering one list alone would mix up the values.
  std::optional<std::string>* optional[] = {&info.login, &info.pass, &info.host, &info.error};
  for (size_t i = 0; i < 4; ++i) {
    auto value = reply::optional_string(f[i + 1]);
    if (!value.ok()) return value.error();
    *optional[i] = std::move(value.value());
  }
  return info;
}

}  // namespace tessorim
