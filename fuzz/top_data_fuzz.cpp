// Fuzzes the top viewer's reader of the daemon's top file and its
// printer: any text either reads, and then every account prints the same
// through the JSON value and the direct writer, as JSON that reads back;
// or it is refused with a text that names the position.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/top/top_records.hpp"
#include "core/json/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto saved = tessorim::top::parse_saved_top_data(text);
  if (!saved.ok()) {
    check(saved.error().find(" at line ") != std::string::npos, "a refusal names its position", saved.error());
    return 0;
  }
  for (const tessorim::top::TopUser& user : saved->users) {
    const std::string via_json = tessorim::json_dump_pretty(tessorim::top::top_user_to_json(user));
    std::string direct;
    tessorim::top::append_top_user_pretty(direct, user, 0);
    check(direct == via_json, "both printers give the same text", direct);
    check(nlohmann::json::accept(direct), "the printed account is JSON", direct);
  }
  return 0;
}
