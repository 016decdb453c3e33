/*
 * Supplies the parts of record reading that do not depend on the record type: the wording for a
 * found value in error texts, and the strict parsing of numeric map keys.
 */
#include "core/json/json_record.hpp"

#include "core/texts/numbers.hpp"

namespace tessorim {

std::string json_unexpected_text(JsonKind kind, bool boolean, bool negative, uint64_t magnitude, double number,
                                 std::string_view text) {
  switch (kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    // The sign is passed apart from the magnitude, so 42 with `negative` set reads "integer
    // `-42`".
    case JsonKind::Integer: return std::string("integer `") + (negative ? "-" : "") + std::to_string(magnitude) + "`";
    case JsonKind::Float: return "floating point `" + format_float_json(number) + "`";
    case JsonKind::String: {
      std::string quoted;
      append_json_string(quoted, text);
      return "string " + quoted;
    }
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "null";
}

bool parse_map_key_u32(std::string_view key, uint32_t& out) {
  // Ten digits reach at most 9999999999, which fits 64 bits, so the range test can wait until
  // after the loop: 4294967295 passes, 4294967296 does not. `out` is written only on success.
  if (key.empty() || key.size() > 10) return false;
  if (key.size() > 1 && key[0] == '0') return false;
  uint64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace tessorim
