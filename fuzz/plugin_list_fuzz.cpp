// Fuzzes the reader of the plugin runner's "list" reply: descriptors or an
// error naming its position; the descriptors written back in object form
// read as the same list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "plugins/bridge/runner_protocol.hpp"

namespace {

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

std::optional<std::string> write_back(const std::vector<tessorim::PluginDescriptor>& list) {
  std::string written = "{\"status\":\"ok\",\"plugins\":[";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& d = list[i];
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
  return written;
}

}  // namespace

TESSORIM_FUZZ_READS_BACK(tessorim::parse_plugin_list, write_back,
                        "a written list reads as the same descriptors")
