/*
 * Maps the case of UTF-8 text in one pass, each character on its own without regard to its
 * neighbours. ASCII is handled arithmetically; other characters are decoded and looked up in a
 * table by binary search, so its rows must be sorted by code point.
 */
#include "core/texts/utf8_case.hpp"

#include <algorithm>
#include <cstdint>

#include "core/texts/utf8.hpp"
#include "core/texts/utf8_case_table.hpp"

namespace tessorim {

namespace {

std::string map_case(std::string_view text, const detail::CaseMapping* table, size_t count, bool upper) {
  std::string out;
  out.reserve(text.size());
  const detail::CaseMapping* end = table + count;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool change = upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z');
      // ASCII letter cases differ only in bit 0x20: 'a' is 0x61, 'A' is 0x41.
      out += static_cast<char>(change ? c ^ 0x20 : c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = decode_utf8_strict(text, i, cp);
    if (len == 0) {
      out += text[i];
      // Advancing a single byte lets decoding resume at the next valid character.
      ++i;
      continue;
    }
    const auto* row = std::lower_bound(table, end, static_cast<uint32_t>(cp),
                                       [](const detail::CaseMapping& m, uint32_t v) { return m.code_point < v; });
    if (row != end && row->code_point == cp) {
      for (uint32_t m : row->mapped)
        if (m != 0) append_utf8(out, m);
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
