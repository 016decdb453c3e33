// One container's limits as the normal-limits file gives them, in the
// container library's units.
#pragma once

#include <cstdint>

namespace tessorim {

// The eight limits of one container, in the file's field order. The file
// may hold negative values (its writer is outside the system); they are
// kept as read and never handed to the container library, whose slots are
// unsigned and take the words in a different order (see zelapi.hpp).
struct ZelLimits {
  int64_t cpu = 0;
  int64_t io = 0;
  int64_t ncpu = 0;
  int64_t mem = 0;
  int64_t ep = 0;
  int64_t pmem = 0;
  int64_t nproc = 0;
  int64_t iops = 0;

  bool operator==(const ZelLimits&) const = default;
};

// True when any of the eight words is below zero.
inline bool has_negative_limit(const ZelLimits& l) {
  return l.cpu < 0 || l.io < 0 || l.ncpu < 0 || l.mem < 0 || l.ep < 0 || l.pmem < 0 || l.nproc < 0 || l.iops < 0;
}

}  // namespace tessorim
