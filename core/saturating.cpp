/*
 * Clamps before casting, because casting a double outside the int64_t range is undefined
 * behaviour.
 */
#include "core/saturating.hpp"

#include <cmath>
#include <limits>

namespace tessorim {

int64_t saturating_i64(double value) {
  // Must come first: NaN fails both comparisons below and would reach the cast.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Compares as unsigned, so 2^63 gives 2^63 - 1.
int64_t saturating_i64(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(value);
}

}  // namespace tessorim
