/*
 * Walks JSON text front to back through one offset, p_, and hands out one value head at a time.
 * value() reads a scalar whole but only the opening bracket of a container; the caller then
 * alternates next_member() or next_element() with value() or skip_value() until the former returns
 * 0, and calls finish() after the root. Names and string values that hold escapes are decoded into
 * two separate buffers, the others are views of the source. The first syntax error is kept and
 * makes later reading calls fail at once.
 */
#include "core/json/json_pull.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

// Nesting this deep or deeper is refused so hostile input cannot exhaust
// the stack: at most 127 arrays and objects inside one another.
constexpr int kMaxDepth = 128;

// Gives 0 to 15, or -1 for any other character, so the result must be tested before it is used as
// a digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string JsonPull::error() const { return std::string(fail_text_) + where(fail_at_); }

// Keeps only the pointer, so `text` must outlive the parser; the callers here pass literals. The
// false result lets them write `return fail(...)`, and the int readers add `, -1`.
bool JsonPull::fail(const char* text, size_t consumed) {
  // The first failure is the one reported; later calls cannot happen in
  // a correct walk, but must not replace it.
  if (!failed_) {
    failed_ = true;
    fail_text_ = text;
    // A byte count that includes the offending byte, so its column counts from 1: in `[x` the x is
    // at offset 1, consumed is 2, and the error says column 2.
    fail_at_ = consumed;
  }
  return false;
}

// What follows the word is not looked at: `truex` reads as true, and the next call refuses the x.
// p_ moves only on a full match.
bool JsonPull::literal(const char* word, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (p_ + i >= n_) return fail("EOF while parsing a value", n_);
    if (s_[p_ + i] != word[i]) return fail("expected ident", p_ + i + 1);
  }
  p_ += len;
  return true;
}

// Sets only the fields that belong to the kind found, so a caller that reuses one Value must look
// at `kind` before the rest.
bool JsonPull::value(Value& out) {
  if (failed_) return false;
  skip_ws();
  if (p_ >= n_) return fail("EOF while parsing a value", n_);
  out.begin = p_;
  const char c = s_[p_];
  switch (c) {
    case '{':
    case '[':
      // With 127 containers open, 127 + 1 reaches the limit and the next bracket is refused. The
      // matching decrement is in next_member() and next_element(), where the closing bracket is
      // read.
      if (depth_ + 1 >= kMaxDepth) return fail("recursion limit exceeded", p_ + 1);
      ++depth_;
      ++p_;
      out.kind = c == '{' ? JsonKind::Object : JsonKind::Array;
      out.end = p_;
      return true;
    case '"':
      if (!string(text_buf_, out.text, out.text_owned)) return false;
      out.kind = JsonKind::String;
      break;
    case 't':
      if (!literal("true", 4)) return false;
      out.kind = JsonKind::Bool;
      out.flag = true;
      break;
    case 'f':
      if (!literal("false", 5)) return false;
      out.kind = JsonKind::Bool;
      out.flag = false;
      break;
    case 'n':
      if (!literal("null", 4)) return false;
      out.kind = JsonKind::Null;
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number(out)) return false;
      } else {
        return fail("expected value", p_ + 1);
      }
  }
  out.end = p_;
  return true;
}

// Checks the grammar by hand while gathering the integer digits, then settles whether the result
// is an Integer or a Float. The conversion of floats therefore sees only text already known to be
// well formed.
bool JsonPull::number(Value& out) {
  const size_t start = p_;
  bool negative = false;
  if (s_[p_] == '-') {
    negative = true;
    ++p_;
  }
  if (p_ >= n_) return fail("EOF while parsing a value", n_);
  if (s_[p_] < '0' || s_[p_] > '9') return fail("invalid number", p_ + 1);
  uint64_t mag = 0;
  bool overflow = false;
  // A leading zero must stand alone: `0`, `0.5` and `0e1` pass, `01` fails at its second digit.
  if (s_[p_] == '0') {
    ++p_;
    if (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') return fail("invalid number", p_ + 1);
  } else {
    // Up to 19 digits cannot overflow 64 bits; only longer runs are checked.
    const size_t fast_end = p_ + 19 < n_ ? p_ + 19 : n_;
    while (p_ < fast_end && s_[p_] >= '0' && s_[p_] <= '9') {
      mag = mag * 10 + static_cast<uint64_t>(s_[p_] - '0');
      ++p_;
    }
    while (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') {
      const uint64_t d = static_cast<uint64_t>(s_[p_] - '0');
      // Tests mag * 10 + d against the maximum without computing it. For 18446744073709551615 the
      // last step has mag 1844674407370955161 and d 5, which just fits; a final 6 would set
      // overflow. The wrapped mag is then not used.
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      mag = mag * 10 + d;
      ++p_;
    }
  }
  bool is_float = false;
  if (p_ < n_ && s_[p_] == '.') {
    is_float = true;
    ++p_;
    if (p_ >= n_) return fail("EOF while parsing a value", n_);
    if (s_[p_] < '0' || s_[p_] > '9') return fail("invalid number", p_ + 1);
    while (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
  }
  if (p_ < n_ && (s_[p_] == 'e' || s_[p_] == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < n_ && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
    if (p_ >= n_) return fail("EOF while parsing a value", n_);
    if (s_[p_] < '0' || s_[p_] > '9') return fail("invalid number", p_ + 1);
    while (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
  }
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  // -9223372036854775808 is still an Integer, but -9223372036854775809 and 18446744073709551616
  // fall through and become Floats, losing precision instead of failing.
  if (!is_float && !overflow && (!negative || mag <= kMinMagnitude)) {
    out.kind = JsonKind::Integer;
    // `-0` becomes a plain 0 without a sign.
    out.flag = negative && mag != 0;
    out.magnitude = mag;
    return true;
  }
  double d = 0;
  const auto res = std::from_chars(s_ + start, s_ + p_, d);
  // from_chars reports too large and too small alike and leaves d unset, so strtod tells them
  // apart: 1e400 gives infinity and is refused, 1e-400 gives 0. The copy supplies the terminating
  // zero strtod needs.
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused, as no double holds it.
    const double probe = std::strtod(std::string(s_ + start, s_ + p_).c_str(), nullptr);
    if (std::isinf(probe)) return fail("number out of range", p_);
    d = probe;
  } else if (res.ec != std::errc()) {
    return fail("invalid number", p_);
  }
  out.kind = JsonKind::Float;
  out.number = d;
  return true;
}

bool JsonPull::hex4(unsigned& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ >= n_) return fail("EOF while parsing a string", n_);
    const int h = hex_digit(s_[p_]);
    if (h < 0) return fail("invalid escape", p_ + 1);
    out = out * 16 + static_cast<unsigned>(h);
    ++p_;
  }
  return true;
}

// Length of a valid UTF-8 sequence starting at p_ (non-ASCII lead), or 0.
size_t JsonPull::utf8_sequence() const {
  auto u = [&](size_t i) { return static_cast<unsigned char>(s_[p_ + i]); };
  const unsigned char b0 = u(0);
  size_t len = 0;
  // Leads 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms
  // of ASCII, so the range begins at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid; this must precede the reads of
  // the following bytes.
  if (p_ + len > n_) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((u(i) & 0xC0) != 0x80) return 0;
  }
  const unsigned char b1 = u(1);
  if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
  if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
  if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
  if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
  return len;
}

// Until the first escape the result is a view of the source and `buf` is untouched. From then on
// `start` marks the first source byte not yet copied: for `a\nb` the buffer takes `a`, then the
// newline, then the run `b`. An owned result is a view of `buf` and lasts only until that buffer
// is written again.
bool JsonPull::string(std::string& buf, std::string_view& out, bool& owned) {
  ++p_;  // opening quote
  size_t start = p_;
  bool escaped = false;
  while (true) {
    // Plain ASCII runs are the common case; scan them without copying.
    while (p_ < n_) {
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++p_;
    }
    if (escaped) {
      buf.append(s_ + start, p_ - start);
      start = p_;
    }
    if (p_ >= n_) return fail("EOF while parsing a string", n_);
    const unsigned char c = static_cast<unsigned char>(s_[p_]);
    if (c == '"') {
      if (escaped) {
        out = buf;
      } else {
        out = std::string_view(s_ + start, p_ - start);
      }
      owned = escaped;
      ++p_;
      return true;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", p_ + 1);
    if (c == '\\') {
      if (!escaped) {
        escaped = true;
        // assign, not append, drops what an earlier string left in the buffer.
        buf.assign(s_ + start, p_ - start);
      }
      ++p_;
      if (p_ >= n_) return fail("EOF while parsing a string", n_);
      const char e = s_[p_++];
      switch (e) {
        case '"': buf += '"'; break;
        case '\\': buf += '\\'; break;
        case '/': buf += '/'; break;
        case 'b': buf += '\b'; break;
        case 'f': buf += '\f'; break;
        case 'n': buf += '\n'; break;
        case 'r': buf += '\r'; break;
        case 't': buf += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", p_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p_ + 1 >= n_ || s_[p_] != '\\' || s_[p_ + 1] != 'u') {
              return fail("unexpected end of hex escape", p_ < n_ ? p_ + 1 : n_);
            }
            p_ += 2;
            unsigned low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", p_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(buf, cp);
          break;
        }
        default:
          return fail("invalid escape", p_);
      }
      start = p_;
      continue;
    }
    const size_t len = utf8_sequence();
    if (len == 0) return fail("invalid unicode code point", p_ + 1);
    p_ += len;
    if (escaped) {
      buf.append(s_ + start, p_ - start);
      start = p_;
    }
  }
}

// Handles the separator, the name and the colon, so that value() or skip_value() can follow
// directly. The closing brace is accepted before a comma is asked for, but not after one.
int JsonPull::next_member(bool first, std::string_view expected, std::string_view& key, size_t& key_end) {
  if (failed_) return -1;
  skip_ws();
  if (p_ >= n_) return fail("EOF while parsing an object", n_), -1;
  if (first) {
    if (s_[p_] == '}') {
      ++p_;
      --depth_;
      return 0;
    }
  } else {
    const char c = s_[p_];
    if (c == '}') {
      ++p_;
      --depth_;
      return 0;
    }
    if (c != ',') return fail("expected `,` or `}`", p_ + 1), -1;
    ++p_;
    skip_ws();
    if (p_ < n_ && s_[p_] == '}') return fail("trailing comma", p_ + 1), -1;
    if (p_ >= n_) return fail("EOF while parsing an object", n_), -1;
  }
  if (s_[p_] != '"') return fail("key must be a string", p_ + 1), -1;
  const size_t len = expected.size();
  int found = 1;
  // The length test makes room for both quotes and runs before any byte is compared. Without the
  // closing quote test, expecting `id` would also match the start of `idx`.
  if (len != 0 && p_ + len + 2 <= n_ && s_[p_ + 1 + len] == '"' && std::memcmp(s_ + p_ + 1, expected.data(), len) == 0) {
    // The same bytes the string reader would accept for a plain name.
    key = std::string_view(s_ + p_ + 1, len);
    key_owned_ = false;
    p_ += len + 2;
    found = 2;
  } else if (!string(key_buf_, key, key_owned_)) {
    return -1;
  }
  // Taken before the white space and colon are skipped, so errors about the name point right
  // behind its closing quote.
  key_end = p_;
  skip_ws();
  if (p_ >= n_) return fail("EOF while parsing an object", n_), -1;
  if (s_[p_] != ':') return fail("expected `:`", p_ + 1), -1;
  ++p_;
  skip_ws();
  return found;
}

// Does not check that an element really follows: for `[1,` it returns 1, and the value() call
// after it reports the end of the text.
int JsonPull::next_element(bool first) {
  if (failed_) return -1;
  skip_ws();
  if (p_ >= n_) return fail("EOF while parsing a list", n_), -1;
  const char c = s_[p_];
  if (c == ']') {
    ++p_;
    --depth_;
    return 0;
  }
  if (first) return 1;
  if (c != ',') return fail("expected `,` or `]`", p_ + 1), -1;
  ++p_;
  skip_ws();
  if (p_ < n_ && s_[p_] == ']') return fail("trailing comma", p_ + 1), -1;
  return 1;
}

bool JsonPull::skip_value() {
  Value v;
  if (!value(v)) return false;
  if (v.kind == JsonKind::Object || v.kind == JsonKind::Array) return skip_rest(v.kind, true);
  return true;
}

// Recurses through skip_value() for nested containers; the depth limit in value() bounds that
// recursion. Skipped content is still checked in full, so a syntax error inside it is reported.
bool JsonPull::skip_rest(JsonKind container, bool first) {
  if (container == JsonKind::Object) {
    std::string_view key;
    size_t key_end = 0;
    for (;; first = false) {
      const int r = next_member(first, key, key_end);
      if (r < 0) return false;
      if (r == 0) return true;
      if (!skip_value()) return false;
    }
  }
  for (;; first = false) {
    const int r = next_element(first);
    if (r < 0) return false;
    if (r == 0) return true;
    if (!skip_value()) return false;
  }
}

bool JsonPull::finish() {
  if (failed_) return false;
  skip_ws();
  if (p_ < n_) return fail("trailing characters", p_ + 1);
  return true;
}

}  // namespace tessorim
