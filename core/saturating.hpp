// Conversions into signed 64-bit integers that saturate at the bounds
// instead of overflowing, for figures read from the kernel, the database
// and the helpers where any value may arrive.
#pragma once

#include <cstdint>

namespace tessorim {

// A double truncated toward zero into int64, saturating; NaN gives 0.
int64_t saturating_i64(double value);
// An unsigned value as int64, saturating at the largest.
int64_t saturating_i64(uint64_t value);

}  // namespace tessorim
