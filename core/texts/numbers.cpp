/*
 * Parses integers and doubles from text under strict rules, and prints doubles in several text
 * forms. The integer parsers share one template that accumulates in 64 bits and checks against the
 * target type's range. The printers reduce a finite, non-zero value to its shortest digits and a
 * decimal exponent, then lay these out in plain or exponent form. They differ in where the
 * exponent form begins and in how they treat NaN, infinities and whole values.
 */
#include "core/texts/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tessorim {

namespace {

template <typename T>
Result<T, std::string> parse_int(std::string_view text) {
  if (text.empty()) return std::string(kIntEmpty);
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-' && std::numeric_limits<T>::is_signed) {
    // Only signed types take a minus here. For unsigned ones it stays in the digits, so "-5" fails
    // as an invalid digit, not as an overflow.
    negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::string(kIntInvalidDigit);
  const uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<T>::max());
  // The negative range reaches one further than the positive: for int32_t the bounds are
  // 2147483647 and 2147483648.
  const uint64_t max_neg = std::numeric_limits<T>::is_signed ? max_pos + 1 : 0;
  const uint64_t bound = negative ? max_neg : max_pos;
  uint64_t acc = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string(kIntInvalidDigit);
    // After an overflow the loop still checks the remaining characters, so a later bad one wins:
    // "99999999999x" as uint32_t reports an invalid digit, not a number too large.
    if (!overflow) {
      uint64_t next = 0;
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
    // The minimum is returned directly because its magnitude has no positive counterpart in T; for
    // int64_t the cast and negation below could not express it.
    if (acc == max_neg) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<int64_t>(acc));
  }
  return static_cast<T>(acc);
}

// Shortest round-trip digits of a finite, non-zero |value|, and the
// decimal exponent of the first digit: value = 0.d1d2d3... * 10^(exp+1).
void shortest_digits(double value, std::string& digits, int& exp10) {
  char buf[64];
  // Scientific form without a precision yields the fewest digits that read back to the same
  // double: 1250 gives "1.25e+03", hence digits "125" and exp10 3.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  exp10 = std::stoi(std::string(s.substr(e + 1)));
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Places the decimal point by exp10. Digits "125" become "1250" for 3 (plus ".0" when forced),
// "12.5" for 1 and "0.00125" for -3.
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

std::string exp_form(const std::string& digits, int exp10) {
  // Appended piece by piece: the same text, and no temporaries.
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  // to_string writes neither a plus sign nor padding zeros, giving "1e16" and "2.5e-6";
  // format_float_pretty relies on this when it inserts the plus.
  out += std::to_string(exp10);
  return out;
}

std::string format_float(double value, int min_plain_exp, bool force_fraction) {
  // Zero is answered here to keep the sign of -0.0, which the value < 0 test at the end would not
  // see.
  if (value == 0.0) return std::signbit(value) ? (force_fraction ? "-0.0" : "-0") : (force_fraction ? "0.0" : "0");
  std::string digits;
  int exp10 = 0;
  shortest_digits(value, digits, exp10);
  // Plain form covers exponents from min_plain_exp up to 15. With -5, 0.00001 stays plain and
  // 0.000001 becomes "1e-6".
  std::string body = (exp10 < min_plain_exp || exp10 >= 16) ? exp_form(digits, exp10)
                                                             : plain_form(digits, exp10, force_fraction);
  return value < 0 ? "-" + body : body;
}

}  // namespace

Result<uint64_t, std::string> parse_u64(std::string_view text) { return parse_int<uint64_t>(text); }
Result<uint32_t, std::string> parse_u32(std::string_view text) { return parse_int<uint32_t>(text); }
Result<int64_t, std::string> parse_i64(std::string_view text) { return parse_int<int64_t>(text); }
Result<int32_t, std::string> parse_i32(std::string_view text) { return parse_int<int32_t>(text); }

Result<double, std::string> parse_f64(std::string_view text) {
  std::string_view t = text;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    // from_chars accepts no leading plus, so the sign is taken off here and applied to the result
    // at the end, which also turns "-0" into -0.0.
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
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Out-of-range literals saturate to infinity or zero, as strtod does.
    v = std::strtod(std::string(t).c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != t.data() + t.size()) {
    return std::string(kFloatInvalid);
  }
  return neg ? -v : v;
}

std::string format_float_json(double value) { return format_float(value, -5, true); }

std::string format_float_pretty(double value) {
  std::string text = format_float(value, -5, true);
  const size_t e = text.find('e');
  if (e != std::string::npos && (e + 1 >= text.size() || text[e + 1] != '-')) text.insert(e + 1, 1, '+');
  return text;
}

std::string format_float_debug(double value) {
  if (std::isnan(value)) return "NaN";
  // Infinities and NaN must be answered before format_float, since shortest_digits expects a
  // finite value with digits and an exponent.
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return format_float(value, -4, true);
}

std::string format_float_display(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0" : "0";
  std::string digits;
  int exp10 = 0;
  shortest_digits(value, digits, exp10);
  // No exponent limit applies here, so the text grows with the magnitude: 1e300 prints as 301
  // digits.
  std::string body = plain_form(digits, exp10, false);
  return value < 0 ? "-" + body : body;
}

}  // namespace tessorim
