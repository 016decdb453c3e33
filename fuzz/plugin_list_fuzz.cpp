// Fuzzes the reader of the plugin runner's "list" reply: descriptors or an
// error naming its position; the descriptors written back in object form
// read as the same list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "plugins/bridge/runner_protocol.hpp"

namespace {

using tessorim::fuzz::check;

template <typename T>
void optional_number(std::string& out, const char* key, const std::optional<T>& value) {
  out += ",\"";
  out += key;
  out += "\":";
  if (value) {
    tessorim::append_json_u64(out, *value);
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
  auto read = tessorim::parse_plugin_list(text);
  if (!read.ok()) {
    check(tessorim::fuzz::ends_with_position(read.error()), "a refusal names its position", read.error());
    return 0;
  }
  std::string written = "{\"status\":\"ok\",\"plugins\":[";
  for (size_t i = 0; i < read.value().size(); ++i) {
    const auto& d = read.value()[i];
    if (i) written += ',';
    written += "{\"file\":";
    tessorim::append_json_string(written, d.file);
    written += ",\"class\":";
    tessorim::append_json_string(written, d.class_name);
    optional_number(written, "order", d.order);
    optional_number(written, "period", d.period);
    optional_number(written, "timeout", d.timeout);
    written += '}';
  }
  written += "]}";
  auto again = tessorim::parse_plugin_list(written);
  check(again.ok(), "a written list reads again", written);
  check(again.value() == read.value(), "a written list reads as the same descriptors", written);
  return 0;
}
