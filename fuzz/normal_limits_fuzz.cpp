// Fuzzes the normal-limits reader: an accepted text is JSON that the tree
// reader reads to the same entries, member by member, and that
// nlohmann-json accepts as an object; the entries written back in array
// form read to the same map. A refusal names its position.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bursting/normal_limits.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_view.hpp"
#include "core/texts/numbers.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using tessorim::fuzz::check;

std::string array_form(const tessorim::ZelLimits& l) {
  return "[" + std::to_string(l.cpu) + "," + std::to_string(l.io) + "," + std::to_string(l.ncpu) + "," +
         std::to_string(l.mem) + "," + std::to_string(l.ep) + "," + std::to_string(l.pmem) + "," +
         std::to_string(l.nproc) + "," + std::to_string(l.iops) + "]";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tessorim::parse_zel_limits_map(text);
  if (!parsed.ok()) {
    check(tessorim::fuzz::ends_with_position(parsed.error()), "a refusal names its position", parsed.error());
    return 0;
  }
  const tessorim::NormalLimitsMap& map = parsed.value();

  // The tree reader over the same text keeps the same entries: the last
  // value of each id, by the same record rules.
  auto doc = tessorim::JsonDoc::parse(text);
  check(doc.ok(), "the tree reader accepts what the reader accepts", text);
  const tessorim::DocView root(doc.value());
  tessorim::NormalLimitsMap tree;
  root.each_member([&](std::string_view key, const tessorim::DocView& value) {
    auto r = tessorim::read_record(value, tessorim::zel_limits_record_def());
    check(r.ok(), "every member's record reads in the tree too", key);
    if (auto id = tessorim::parse_u32(key); id.ok()) tree.insert_or_assign(id.value(), r.value());
    return true;
  });
  check(tree == map, "both readers keep the same entries", text);

  bool object = false;
  try {
    object = nlohmann::json::parse(text).is_object();
  } catch (const nlohmann::json::exception&) {
  }
  check(object, "nlohmann-json reads an accepted text as an object", text);

  std::string rewritten = "{";
  for (const auto& [id, limits] : map) {
    if (rewritten.size() > 1) rewritten += ",";
    rewritten += "\"" + std::to_string(id) + "\":" + array_form(limits);
  }
  rewritten += "}";
  auto again = tessorim::parse_zel_limits_map(rewritten);
  check(again.ok() && again.value() == map, "the entries written back read the same", rewritten);
  return 0;
}
