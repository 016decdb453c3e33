// Fuzzes the reader of the control-panel helper's database-access reply:
// a value or an error naming its position, and an accepted reply written
// back in object form reads as the same answer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "plugins/helpers/db_access_info.hpp"

namespace {

using tessorim::fuzz::check;

void member(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  out += ',';
  tessorim::append_json_string(out, key);
  out += ':';
  if (value) {
    tessorim::append_json_string(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = tessorim::read_db_access_info(text);
  if (!read.ok()) {
    check(tessorim::fuzz::ends_with_position(read.error()), "a refusal names its position", read.error());
    return 0;
  }
  const tessorim::DbAccessInfo& info = read.value();
  std::string written = "{\"status\":";
  tessorim::append_json_string(written, info.status);
  member(written, "login", info.login);
  member(written, "pass", info.pass);
  member(written, "host", info.host);
  member(written, "error", info.error);
  written += '}';
  auto again = tessorim::read_db_access_info(written);
  check(again.ok() && again.value() == info, "a written reply reads as the same answer", written);
  return 0;
}
