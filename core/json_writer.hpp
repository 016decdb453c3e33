// The JSON writer the records share: compact text, object members in
// ascending byte order of their names (nlohmann::json objects are sorted
// maps), floats always with a fraction or an exponent ("12.0", "1e16"),
// NaN and infinities as null. Appenders serve writers that build text
// directly instead of a JSON value, and give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessorim {

// A double as a JSON value: a number when finite, null otherwise.
nlohmann::json json_number(double value);

// Compact text of a JSON value by the rules above. Works for ordered_json
// too when converted first; members appear in the value's own order.
std::string json_dump(const nlohmann::json& value);
std::string json_dump(const nlohmann::ordered_json& value);

// Appends a JSON string literal: quote, backslash and control characters
// escaped, everything else (UTF-8 included) as it is.
void append_json_string(std::string& out, std::string_view text);
// Appends a double: "null" when not finite, else format_float_json's form.
void append_json_double(std::string& out, double value);
void append_json_u64(std::string& out, uint64_t value);
void append_json_i64(std::string& out, int64_t value);
inline void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace tessorim
