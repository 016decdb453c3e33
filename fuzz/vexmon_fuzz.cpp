// Fuzzes the reader of the database vexator's top tool output and the
// document written from it: any UTF-8 text gives users whose document is
// valid JSON holding every user once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "plugins/realtime/mysql_top_file_saver.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tessorim::parse_vexmon_amount(text.substr(0, 32));
  // The tool's output is read only once it is known to be UTF-8.
  if (!tessorim::fuzz::is_utf8(text)) return 0;
  const tessorim::VexmonData users = tessorim::parse_vexmon_output(text);
  const std::string document = tessorim::vexmon_document(users);
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(document);
  } catch (const nlohmann::json::exception& e) {
    tessorim::fuzz::broken_promise("the written document is JSON", document);
  }
  check(parsed.is_object() && parsed.contains("dbvex_data"), "the document holds dbvex_data", document);
  check(parsed["dbvex_data"].size() == users.size(), "the document holds every user once", document);
  for (const auto& [name, stats] : users) {
    check(parsed["dbvex_data"].contains(name), "the document names each user", name);
  }
  return 0;
}
