// Makers of the exact texts the system shares with the tools and peers
// it talks to: operating-system errors, process exit states, number
// parse errors and the fixed number forms. Every module takes these
// texts from here so a wording lives in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tessorim {

// "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The display of a wait status: "exit status: 3", "signal: 9 (SIGKILL)",
// with " (core dumped)" appended when the child dumped core.
std::string exit_status_text(int wait_status);

// "SIGKILL" for 9; "" for a number that names no signal.
std::string_view signal_name(int sig);

// Integer parsing with the strict rules the settings and files use: an
// optional "+" (and "-" for signed types), then decimal digits only.
// Errors carry one of the texts below.
inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntPosOverflow = "number too large to fit in target type";
inline constexpr std::string_view kIntNegOverflow = "number too small to fit in target type";
inline constexpr std::string_view kFloatInvalid = "invalid float literal";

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

// Floats as the log writes numeric fields: like format_float_json, but
// the exponent form starts below 1e-4; "NaN", "inf" and "-inf" spelled so.
std::string format_float_debug(double value);

// Floats in plain decimal without exponent and without a forced ".0"
// ("12", "0.5", "10000000000000000"); "NaN", "inf", "-inf".
std::string format_float_display(double value);

// The display of the I/O error raised when a file read as text is not
// valid UTF-8.
inline constexpr std::string_view kInvalidUtf8Stream = "stream did not contain valid UTF-8";

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text);

// True for the code points Unicode counts as white space (the ASCII
// blanks and controls 9-13, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t cp);

// Valid UTF-8 text without Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);

// Valid UTF-8 text split at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view utf8_prefix_chars(std::string_view text, size_t count);

// Checks bytes as a strict UTF-8 decoder does; none when they are valid,
// else the decoder's text: "invalid utf-8 sequence of N bytes from index I"
// or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error_text(std::string_view bytes);

// Bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Valid UTF-8 text cut to at most `max_bytes` bytes; a cut that would fall
// inside a character moves back to that character's start.
std::string_view utf8_truncate_bytes(std::string_view text, size_t max_bytes);

// Text in double quotes with the escapes of a debug form: \" \\ \n \r
// \t \0, other control bytes as \u{hex}.
std::string quote_debug(std::string_view text);

// A JSON value's diagnostic form, naming each value's type:
// Object {"status": String("error")}, Array [Number(1), Null], Bool(true).
std::string json_value_debug(const nlohmann::json& value);

}  // namespace tessorim
