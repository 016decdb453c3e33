/*
 * Turns wait statuses, error codes, floats, raw bytes and JSON values into fixed texts, and parses
 * numbers out of text. The integer parsers share one template and hand failures back as message
 * strings; the float printers share one digit extractor and differ in when they switch to exponent
 * form. UTF-8 is read in two ways: a lenient decoder serves trimming, splitting and prefix cutting
 * of text already known to be valid, while a strict stepper locates bad bytes for the error text
 * and the lossy copy. No function keeps state between calls. The trimming, splitting and cutting
 * functions return views into the caller's text, which must outlive them.
 */
#include "core/texts.hpp"

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

namespace tessorim {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// The views refer to string literals, so they stay valid for the whole run. Aliases such as SIGIOT
// and SIGPOLL share a number with a listed signal on Linux; a case for them would be a duplicate
// and not compile.
std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGSTKFLT: return "SIGSTKFLT";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSYS: return "SIGSYS";
    default: return "";
  }
}

// Takes the raw status filled in by wait, not an exit code: 768 gives "exit status: 3", 9 gives
// "signal: 9 (SIGKILL)", and 137 is signal 9 with the core flag set.
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string out = "signal: " + std::to_string(sig);
    std::string_view name = signal_name(sig);
    // Real-time signals have no name in the table, so they show the number alone.
    if (!name.empty()) out += " (" + std::string(name) + ")";
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  if (WIFSTOPPED(status)) {
    int sig = WSTOPSIG(status);
    std::string out = "stopped (not terminated) by signal: " + std::to_string(sig);
    std::string_view name = signal_name(sig);
    if (!name.empty()) out += " (" + std::string(name) + ")";
    return out;
  }
  if (WIFCONTINUED(status)) return "continued (WIFCONTINUED)";
  return "unrecognised wait status: " + std::to_string(status);
}

namespace {

// Gathers the magnitude in a uint64_t and applies the sign at the end, so one loop serves all four
// widths. For unsigned types a '-' is not taken as a sign and then fails as an invalid digit. A
// lone sign fails the same way, not as an empty string.
template <typename T>
Result<T, std::string> parse_int(std::string_view text) {
  if (text.empty()) return std::string(kIntEmpty);
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-' && std::numeric_limits<T>::is_signed) {
    negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::string(kIntInvalidDigit);
  const uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<T>::max());
  // The lowest signed value has a magnitude one above the highest: for int32_t the bounds are
  // 2147483648 and 2147483647.
  const uint64_t max_neg = std::numeric_limits<T>::is_signed ? max_pos + 1 : 0;
  const uint64_t bound = negative ? max_neg : max_pos;
  uint64_t acc = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string(kIntInvalidDigit);
    // After an overflow the loop still checks the remaining characters, so "99999999999x" is
    // reported as an invalid digit and not as too large.
    if (!overflow) {
      uint64_t next = 0;
      // The builtins catch wrapping of the 64-bit accumulator itself, which matters for uint64_t;
      // narrower types are stopped by the bound. For uint32_t, "4294967296" reaches 429496729 and
      // the last digit then exceeds 4294967295.
      if (__builtin_mul_overflow(acc, 10u, &next) || __builtin_add_overflow(next, static_cast<uint64_t>(c - '0'), &next) ||
          next > bound) {
        overflow = true;
      } else {
        acc = next;
      }
    }
  }
  if (overflow) return std::string(negative ? kIntNegOverflow : kIntPosOverflow);
  if (negative) {
    // The magnitude of the minimum has no positive counterpart in the type; for int64_t the
    // negation below would overflow, so this value is returned directly.
    if (acc == max_neg) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<int64_t>(acc));
  }
  return static_cast<T>(acc);
}

// Shortest round-trip digits of a finite, non-zero |value|, and the
// decimal exponent of the first digit: value = 0.d1d2d3... * 10^(exp+1).
void shortest_digits(double value, std::string& digits, int& exp10) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same double: 12.5
  // becomes "1.25e+01", which is split into digits "125" and exponent 1.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  // The exponent carries a sign and at least two digits, as in "+01"; stoi accepts the plus, which
  // from_chars would not.
  exp10 = std::stoi(std::string(s.substr(e + 1)));
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Places the decimal point by the exponent of the first digit. "12" with exponent 3 is padded to
// "1200", "125" with 1 is split into "12.5", and "5" with -3 becomes "0.005". Only the
// whole-number case looks at force_fraction, as the others already have a point.
std::string plain_form(const std::string& digits, int exp10, bool force_fraction) {
  std::string out;
  int n = static_cast<int>(digits.size());
  if (exp10 >= 0) {
    if (exp10 + 1 >= n) {
      out = digits + std::string(static_cast<size_t>(exp10 + 1 - n), '0');
      if (force_fraction) out += ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(exp10 + 1)) + "." + digits.substr(static_cast<size_t>(exp10 + 1));
    }
  } else {
    out = "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
  }
  return out;
}

// "125" with exponent 20 gives "1.25e20": no plus sign, no padding of the exponent, and no point
// after a single digit.
std::string exp_form(const std::string& digits, int exp10) {
  // Appended piece by piece: the same text, and no temporaries.
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += std::to_string(exp10);
  return out;
}

// min_plain_exp is the lowest exponent still written in plain form. With -5, 0.00001 stays plain
// and 0.000001 becomes "1e-6"; from exponent 16 upwards the exponent form is used whatever the
// caller passes, and it never gets a forced ".0".
std::string format_float(double value, int min_plain_exp, bool force_fraction) {
  // Zero is settled first because the sign test at the end, value < 0, is false for negative zero
  // and would drop its minus.
  if (value == 0.0) return std::signbit(value) ? (force_fraction ? "-0.0" : "-0") : (force_fraction ? "0.0" : "0");
  std::string digits;
  int exp10 = 0;
  shortest_digits(value, digits, exp10);
  std::string body = (exp10 < min_plain_exp || exp10 >= 16) ? exp_form(digits, exp10)
                                                             : plain_form(digits, exp10, force_fraction);
  return value < 0 ? "-" + body : body;
}

}  // namespace

Result<uint64_t, std::string> parse_u64(std::string_view text) { return parse_int<uint64_t>(text); }
Result<uint32_t, std::string> parse_u32(std::string_view text) { return parse_int<uint32_t>(text); }
Result<int64_t, std::string> parse_i64(std::string_view text) { return parse_int<int64_t>(text); }
Result<int32_t, std::string> parse_i32(std::string_view text) { return parse_int<int32_t>(text); }

// Takes off the sign, matches the spelled-out values regardless of case, and leaves the rest to
// from_chars. The sign goes back on last, so "-0" yields negative zero.
Result<double, std::string> parse_f64(std::string_view text) {
  std::string_view t = text;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  std::string lower;
  for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return std::nan("");
  // from_chars takes a '-' of its own: a second sign ("+-1", "--1") is
  // not a number.
  if (t.empty() || t[0] == 'e' || t[0] == 'E' || t[0] == '-' || t[0] == '+') return std::string(kFloatInvalid);
  double v = 0;
  // from_chars skips no leading blanks, so " 1" fails; "1.5x" stops before the end of the text and
  // is refused by the pointer check below.
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Out-of-range literals saturate to infinity or zero, as strtod does.
    v = std::strtod(std::string(t).c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != t.data() + t.size()) {
    return std::string(kFloatInvalid);
  }
  return neg ? -v : v;
}

// The value must be finite: to_chars writes NaN and infinity without an exponent, and the stoi in
// shortest_digits would throw on that.
std::string format_float_json(double value) { return format_float(value, -5, true); }

std::string format_float_debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return format_float(value, -4, true);
}

// Never switches to exponent form, so the length grows with the magnitude: 1e300 prints as 301
// digits.
std::string format_float_display(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0" : "0";
  std::string digits;
  int exp10 = 0;
  shortest_digits(value, digits, exp10);
  std::string body = plain_form(digits, exp10, false);
  return value < 0 ? "-" + body : body;
}

namespace {

// Decodes the code point that starts at text[i] of valid UTF-8 text and
// returns its length in bytes.
size_t decode_utf8_at(std::string_view text, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // Clamps a character cut off by the end of the text, so the loop below reads no byte past it.
  // The length stays at least 1, which keeps the callers' scans moving.
  if (i + len > text.size()) len = text.size() - i;
  cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  // Each continuation byte adds six bits: C2 A0 starts as 2 and becomes (2 << 6) | 0x20, which is
  // U+00A0.
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return len;
}

// Start of the code point that ends just before text[end].
size_t utf8_char_start_before(std::string_view text, size_t end) {
  // `end` must be above 0, or the subtraction would wrap around.
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Plain ASCII is checked eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      // Copied with memcpy because the text may start at any address, and a direct 64-bit load
      // could be misaligned.
      std::memcpy(&word, text.data() + i, sizeof word);
      // A set top bit in any of the eight bytes means non-ASCII. The code below then takes one
      // character, and the fast loop is tried again after it.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t min = 0;
    char32_t cp = 0;
    // C0 and C1 could only begin overlong forms, F5 and above would pass U+10FFFF, and 80 to BF
    // are continuation bytes, so none of them may start a character.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, min = 0x80, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, min = 0x800, cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Needs the whole code point: E0 80 80 decodes to 0, below the three-byte minimum of 0x800,
    // and ED A0 80 decodes to the surrogate U+D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The range ends at U+200A, so the zero width space U+200B counts as text and is not trimmed or
// split on.
bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Removes whole code points from the front, then from the back, so a two-byte U+00A0 goes as a
// unit. For text that is all white space the first loop reaches the end and the result is empty.
std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    size_t len = decode_utf8_at(text, begin, cp);
    if (!is_unicode_whitespace(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = utf8_char_start_before(text, end);
    // Stray continuation bytes (text that is not UTF-8) can lead the scan
    // back past `begin`; the kept text never starts before it.
    if (start < begin) break;
    char32_t cp = 0;
    decode_utf8_at(text, start, cp);
    if (!is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  // npos means that no piece is open. In " a  b" the second blank after "a" finds none open and
  // adds nothing, which keeps empty pieces out.
  size_t piece_start = std::string_view::npos;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t len = decode_utf8_at(text, i, cp);
    if (is_unicode_whitespace(cp)) {
      if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start, i - piece_start));
      piece_start = std::string_view::npos;
    } else if (piece_start == std::string_view::npos) {
      piece_start = i;
    }
    i += len;
  }
  // A piece that runs to the end of the text has no white space to close it.
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
  return pieces;
}

// Counts code points, not bytes or visible characters: two of "aéb" take three bytes, and a
// combining accent counts on its own. A count beyond the text returns all of it.
std::string_view utf8_prefix_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t taken = 0; taken < count && i < text.size(); ++taken) {
    char32_t cp = 0;
    i += decode_utf8_at(text, i, cp);
  }
  return text.substr(0, i);
}

namespace {

// One step of a strict UTF-8 decoder at text[i]: the length of a valid
// character, or 0 with `bad_len` set to the length of the invalid prefix
// (0 when the text ends inside the character).
size_t utf8_step(std::string_view text, size_t i, size_t& bad_len) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = at(i);
  // Covers a byte that cannot start a character. The value means something only when 0 is
  // returned; it stays 1 after a valid character.
  bad_len = 1;
  if (b0 < 0x80) return 1;
  size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    // Narrowing the second byte rejects bad forms without decoding: overlongs after E0 and F0,
    // surrogates after ED, values above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < width; ++k) {
    if (i + k >= text.size()) {
      bad_len = 0;
      return 0;
    }
    const unsigned char b = at(i + k);
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!fits) {
      // The byte that does not fit is left out of the count, as it may start a character itself:
      // in E2 82 41 the bad prefix is two bytes and the "A" is read next.
      bad_len = k;
      return 0;
    }
  }
  return width;
}

}  // namespace

// Stops at the first error, and the index counts bytes: "ab" followed by FF gives "invalid utf-8
// sequence of 1 bytes from index 2".
std::optional<std::string> utf8_error_text(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad_len = 0;
    const size_t len = utf8_step(bytes, i, bad_len);
    if (len == 0) {
      if (bad_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(bad_len) + " bytes from index " + std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad_len = 0;
    const size_t len = utf8_step(bytes, i, bad_len);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // A character cut off by the end takes all remaining bytes under one replacement; otherwise
      // only the bad prefix is skipped, so FF FF gives two replacements.
      i += bad_len == 0 ? bytes.size() - i : bad_len;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view utf8_truncate_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped, in range because the text is longer than the limit.
  // Cutting "aé" to 2 bytes finds the second byte of "é" there and steps back to leave "a".
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned char so that bytes from 0x80 up are not negative, which would pass the c <
  // 0x20 test; UTF-8 sequences go through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

// Recurses into arrays and objects, with keys and strings going through quote_debug. Floats must
// be finite, as format_float_json requires.
std::string json_value_debug(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:  // never produced by the parser
      return "Null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case nlohmann::json::value_t::number_integer:
      return "Number(" + std::to_string(value.get<int64_t>()) + ")";
    // Unsigned numbers have their own case because values above the int64_t maximum would come out
    // negative if read as signed.
    case nlohmann::json::value_t::number_unsigned:
      return "Number(" + std::to_string(value.get<uint64_t>()) + ")";
    case nlohmann::json::value_t::number_float:
      return "Number(" + format_float_json(value.get<double>()) + ")";
    case nlohmann::json::value_t::string:
      return "String(" + quote_debug(value.get_ref<const std::string&>()) + ")";
    case nlohmann::json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += json_value_debug(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      // nlohmann::json keeps its keys sorted, so {"b":1,"a":2} prints as Object {"a": Number(2),
      // "b": Number(1)}.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote_debug(key) + ": " + json_value_debug(item);
      }
      return out + "}";
    }
  }
  return "Null";
}

}  // namespace tessorim
