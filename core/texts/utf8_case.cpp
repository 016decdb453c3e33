#include "core/texts/utf8_case.hpp"

#include <algorithm>
#include <cstdint>

#include "core/texts/utf8_case_table.hpp"

namespace tessorim {

namespace {

// Decodes one well-formed UTF-8 sequence at `i`; returns its length, or 0
// when the bytes there are not one.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t len = 0;
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return len;
}

void encode(char32_t cp, std::string& out) {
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

std::string map_case(std::string_view text, const detail::CaseMapping* table, size_t count, bool upper) {
  std::string out;
  out.reserve(text.size());
  const detail::CaseMapping* end = table + count;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool change = upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z');
      out += static_cast<char>(change ? c ^ 0x20 : c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = decode_at(text, i, cp);
    if (len == 0) {
      out += text[i];
      ++i;
      continue;
    }
    const auto* row = std::lower_bound(table, end, static_cast<uint32_t>(cp),
                                       [](const detail::CaseMapping& m, uint32_t v) { return m.code_point < v; });
    if (row != end && row->code_point == cp) {
      for (uint32_t m : row->mapped)
        if (m != 0) encode(m, out);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string utf8_to_lower(std::string_view text) {
  return map_case(text, detail::kLowerMappings, detail::kLowerMappingsCount, false);
}

std::string utf8_to_upper(std::string_view text) {
  return map_case(text, detail::kUpperMappings, detail::kUpperMappingsCount, true);
}

}  // namespace tessorim
