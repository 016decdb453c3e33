// Fuzzes the reader of the vexator helper's limits reply: a value or an
// error naming its position, and accepted limits written back read as the
// same limits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "plugins/helpers/vex_helper.hpp"

namespace {

using tessorim::fuzz::check;

void number(std::string& out, const std::optional<double>& value) {
  if (value) {
    tessorim::append_json_double(out, *value);
  } else {
    out += "null";
  }
}

bool finite(const std::optional<double>& value) { return !value || std::isfinite(*value); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = tessorim::read_vex_limits(text);
  if (!read.ok()) {
    check(tessorim::fuzz::ends_with_position(read.error()), "a refusal names its position", read.error());
    return 0;
  }
  std::string written = "{";
  bool first = true;
  for (const auto& [user, limits] : read.value()) {
    if (!finite(limits.cpu) || !finite(limits.io)) return 0;  // written as null, read back as none
    if (!first) written += ',';
    first = false;
    tessorim::append_json_string(written, user);
    written += ":{\"cpu\":";
    number(written, limits.cpu);
    written += ",\"io\":";
    number(written, limits.io);
    written += ",\"error\":";
    if (limits.error) {
      tessorim::append_json_string(written, *limits.error);
    } else {
      written += "null";
    }
    written += ",\"absent\":";
    tessorim::append_json_bool(written, limits.absent);
    written += '}';
  }
  written += '}';
  auto again = tessorim::read_vex_limits(written);
  check(again.ok(), "written limits read again", written);
  check(again.value() == read.value(), "written limits read as the same limits", written);
  return 0;
}
