#include "core/texts/utf8.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tessorim {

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
  if (i + len > text.size()) len = text.size() - i;
  cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return len;
}

// Start of the code point that ends just before text[end].
size_t utf8_char_start_before(std::string_view text, size_t end) {
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

size_t decode_utf8_strict(std::string_view text, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Plain ASCII is checked 32 bytes at a time, the rest eight at a time:
    // a container list is megabytes of it, read every tick.
    while (i + 32 <= n) {
      uint64_t words[4];
      std::memcpy(words, text.data() + i, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    char32_t cp = 0;
    const size_t len = decode_utf8_strict(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

size_t unicode_whitespace_before(std::string_view text, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (unicode_whitespace_at(text, end - len) == len) return len;
  return 0;
}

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
  split_unicode_whitespace(text, pieces);
  return pieces;
}

namespace {

// Byte classes for the split: a byte of a piece, ASCII white space (the
// blank and 9-13), or a byte beyond ASCII, which is decoded to be judged.
enum ByteClass : unsigned char { kPieceByte, kAsciiWhite, kBeyondAscii };

constexpr auto kByteClass = [] {
  std::array<ByteClass, 256> classes{};
  for (size_t b = 0; b < 256; ++b)
    classes[b] = b >= 0x80 ? kBeyondAscii : b == ' ' || (b >= 9 && b <= 13) ? kAsciiWhite : kPieceByte;
  return classes;
}();

// Where the first byte of `text` from `i` on that may end a piece stands
// (its size when there is none), eight bytes at a time: only bytes below
// 0x21 or beyond ASCII can. The word's lowest flagged byte is exact, as
// the bytes before it borrow nothing in the subtraction.
size_t skip_plain_piece_bytes(std::string_view text, size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    while (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      const uint64_t flagged = ((word - kOnes * 0x21) | word) & kHigh;
      if (flagged != 0) return i + static_cast<size_t>(std::countr_zero(flagged)) / 8;
      i += 8;
    }
  }
  return i;
}

}  // namespace

void split_unicode_whitespace(std::string_view text, std::vector<std::string_view>& pieces) {
  pieces.clear();
  const size_t n = text.size();
  size_t i = 0;
  size_t piece_start = std::string_view::npos;
  while (i < n) {
    // Runs of plain ASCII, most of any text split here, are passed eight
    // bytes at a time, then one table look-up a byte.
    const size_t run_start = i;
    i = skip_plain_piece_bytes(text, i);
    while (i < n && kByteClass[static_cast<unsigned char>(text[i])] == kPieceByte) ++i;
    if (i > run_start && piece_start == std::string_view::npos) piece_start = run_start;
    if (i == n) break;
    size_t len = 1;
    bool white = true;
    if (kByteClass[static_cast<unsigned char>(text[i])] == kBeyondAscii) {
      char32_t cp = 0;
      len = decode_utf8_at(text, i, cp);
      white = is_unicode_whitespace(cp);
    }
    if (white) {
      if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start, i - piece_start));
      piece_start = std::string_view::npos;
    } else if (piece_start == std::string_view::npos) {
      piece_start = i;
    }
    i += len;
  }
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
}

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
  bad_len = 1;
  if (b0 < 0x80) return 1;
  size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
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
      bad_len = k;
      return 0;
    }
  }
  return width;
}

}  // namespace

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
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace tessorim
