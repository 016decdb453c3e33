// UTF-8 checks and decoding, Unicode white space, and cutting text at
// character boundaries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessorim {

// The display of the I/O error raised when a file read as text is not
// valid UTF-8.
inline constexpr std::string_view kInvalidUtf8Stream = "stream did not contain valid UTF-8";

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text);

// Decodes the well-formed UTF-8 sequence that starts at text[i] into `cp`
// and returns its length in bytes, or 0 when the bytes there are not one
// (a bad lead or continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF, or text that ends inside the sequence).
size_t decode_utf8_strict(std::string_view text, size_t i, char32_t& cp);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// True for the code points Unicode counts as white space (the ASCII
// blanks and controls 9-13, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t cp);

// The byte length of the Unicode white space (as above) that starts at
// text[i], or 0. Bytes that are not UTF-8 are never white space. Inline:
// the kernel list reader asks it for every byte beyond ASCII.
inline size_t unicode_whitespace_at(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return is_unicode_whitespace(b0) ? 1 : 0;
  // Every white space beyond ASCII takes two or three bytes.
  const size_t len = b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  char32_t cp = b0 & (len == 2 ? 0x1F : 0x0F);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // An overlong form is not the character it spells.
  if (len == 3 && cp < 0x800) return 0;
  return is_unicode_whitespace(cp) ? len : 0;
}

// The byte length of the Unicode white space that ends right before
// text[end], or 0.
size_t unicode_whitespace_before(std::string_view text, size_t end);

// Valid UTF-8 text without Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);

// Valid UTF-8 text split at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
// The same pieces written into `out` (cleared first), so a caller splitting
// many lines reuses one buffer.
void split_unicode_whitespace(std::string_view text, std::vector<std::string_view>& out);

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

}  // namespace tessorim
