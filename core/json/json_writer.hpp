// The JSON writer the records share: compact text, object members in
// ascending byte order of their names (nlohmann::json objects are sorted
// maps), floats always with a fraction or an exponent ("12.0", "1e16"),
// NaN and infinities as null. Appenders serve writers that build text
// directly instead of a JSON value, and give the same bytes.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/texts/decimal_digits.hpp"

namespace tessorim {

// A double as a JSON value: a number when finite, null otherwise.
nlohmann::json json_number(double value);

// Compact text of a JSON value by the rules above. Works for ordered_json
// too when converted first; members appear in the value's own order.
std::string json_dump(const nlohmann::json& value);
std::string json_dump(const nlohmann::ordered_json& value);

// Pretty text for people and scripts: two spaces of indentation per
// level, one member or element per line, ": " after each name, "{}" and
// "[]" for empty containers, floats with a signed exponent ("1e+16"),
// NaN and infinities as null. No line end after the value.
std::string json_dump_pretty(const nlohmann::json& value);
void append_json_pretty(std::string& out, const nlohmann::json& value, int level = 0);
// A double in the pretty form: "null" when not finite.
void append_json_double_pretty(std::string& out, double value);

// Appends a JSON string literal: quote, backslash and control characters
// escaped, everything else (UTF-8 included) as it is.
void append_json_string(std::string& out, std::string_view text);
// Appends a double: "null" when not finite, else format_float_json's form.
void append_json_double(std::string& out, double value);
void append_json_u64(std::string& out, uint64_t value);
void append_json_i64(std::string& out, int64_t value);
inline void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// The same forms written at `p` by writers that have made room: each
// returns the end of what it wrote. A number needs kJsonNumberRoom bytes,
// a string 2 + 6 * its size, a flag 5.
inline constexpr size_t kJsonNumberRoom = 40;
inline char* write_json_u64(char* p, uint64_t value) { return put_decimal(p, value); }
inline char* write_json_i64(char* p, int64_t value) { return put_decimal(p, value); }
inline char* write_json_bool(char* p, bool value) {
  if (value) {
    std::memcpy(p, "true", 4);
    return p + 4;
  }
  std::memcpy(p, "false", 5);
  return p + 5;
}
char* write_json_double(char* p, double value);
char* write_json_string(char* p, std::string_view text);

}  // namespace tessorim
