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

void number(std::string& out, const std::optional<double>& value) {
  if (value) {
    tessorim::append_json_double(out, *value);
  } else {
    out += "null";
  }
}

bool finite(const std::optional<double>& value) { return !value || std::isfinite(*value); }

std::optional<std::string> write_back(const tessorim::VexLimitsByUser& all) {
  std::string written = "{";
  bool first = true;
  for (const auto& [user, limits] : all) {
    if (!finite(limits.cpu) || !finite(limits.io)) return std::nullopt;  // written as null, read back as none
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
  return written;
}

}  // namespace

TESSORIM_FUZZ_READS_BACK(tessorim::read_vex_limits, write_back,
                        "written limits read as the same limits")
