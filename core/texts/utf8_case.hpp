// Full Unicode case mapping of UTF-8 text (the multi-character mappings
// included, such as "ß" to "SS"; no locale rules).
#pragma once

#include <string>
#include <string_view>

namespace tessorim {

// The text lower-cased character by character. Bytes that are not valid
// UTF-8 are copied unchanged.
std::string utf8_to_lower(std::string_view text);

// The text upper-cased character by character. Bytes that are not valid
// UTF-8 are copied unchanged.
std::string utf8_to_upper(std::string_view text);

}  // namespace tessorim
