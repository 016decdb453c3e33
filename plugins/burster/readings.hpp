// What one tick's kernel reading says of a container, as bursting uses it.
#pragma once

#include <cstdint>

namespace tessorim {

// The container's current limits, in the kernel list's units (the I/O
// limit in KB/s).
struct CurrentLimits {
  int64_t cpu_limit = 0;
  int64_t io_limit = 0;
  uint32_t reseller_id = 0;

  bool operator==(const CurrentLimits&) const = default;
};

// The container's usage over the tick (the I/O in bytes per second).
struct CurrentUsage {
  int64_t cpu = 0;
  int64_t io = 0;

  bool operator==(const CurrentUsage&) const = default;
};

}  // namespace tessorim
