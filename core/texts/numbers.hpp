// Strict number parsing with its error texts, and the fixed forms in
// which the system prints floating-point numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tessorim {

// Integer parsing with the strict rules the settings and files use: an
// optional "+" (and "-" for signed types), then decimal digits only.
// Errors carry one of the texts below.
inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntPosOverflow = "number too large to fit in target type";
inline constexpr std::string_view kIntNegOverflow = "number too small to fit in target type";
inline constexpr std::string_view kFloatInvalid = "invalid float literal";
// The float parser's text for an empty value, where a reader tells it
// apart (parse_f64 itself gives kFloatInvalid).
inline constexpr std::string_view kFloatEmpty = "cannot parse float from empty string";

Result<uint64_t, std::string> parse_u64(std::string_view text);
Result<uint32_t, std::string> parse_u32(std::string_view text);
Result<int64_t, std::string> parse_i64(std::string_view text);
Result<int32_t, std::string> parse_i32(std::string_view text);
// Decimal or exponent floating-point text, also "inf", "nan" in any case.
Result<double, std::string> parse_f64(std::string_view text);

// Floats as the JSON writer prints them: shortest text that reads back
// to the same double, whole values with ".0", an exponent for magnitudes
// of 1e16 and above or below 1e-5 ("1e16", "1e-6", "12.0"). The caller
// handles NaN and infinities (JSON null).
std::string format_float_json(double value);

// The same digits with a signed exponent, as the pretty printer writes
// them for people and scripts: "1e+16", "2.5e-6", "12.0".
std::string format_float_pretty(double value);

// Floats as the log writes numeric fields: like format_float_json, but
// the exponent form starts below 1e-4; "NaN", "inf" and "-inf" spelled so.
std::string format_float_debug(double value);

// Floats in plain decimal without exponent and without a forced ".0"
// ("12", "0.5", "10000000000000000"); "NaN", "inf", "-inf".
std::string format_float_display(double value);

}  // namespace tessorim
