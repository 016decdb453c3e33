// One container's limits as the normal-limits file gives them, in the
// container library's units.
#pragma once

#include <cstdint>

namespace tessorim {

// The eight limits of one container, in the file's field order. The
// container library takes them in a different slot order (see zelapi.hpp).
struct ZelLimits {
  uint64_t cpu = 0;
  uint64_t io = 0;
  uint64_t ncpu = 0;
  uint64_t mem = 0;
  uint64_t ep = 0;
  uint64_t pmem = 0;
  uint64_t nproc = 0;
  uint64_t iops = 0;

  bool operator==(const ZelLimits&) const = default;
};

}  // namespace tessorim
