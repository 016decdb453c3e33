// The generated full case-mapping tables behind utf8_to_lower and
// utf8_to_upper: one row per code point whose mapping differs from it,
// sorted by code point; unused slots of a mapping are 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessorim::detail {

struct CaseMapping {
  uint32_t code_point;
  uint32_t mapped[3];
};

extern const CaseMapping kLowerMappings[];
extern const size_t kLowerMappingsCount;
extern const CaseMapping kUpperMappings[];
extern const size_t kUpperMappingsCount;

}  // namespace tessorim::detail
