// Time as the daemon and its plugins see it: wall-clock Unix time, a
// monotonic clock for durations and time-outs, and sleeping. Code that
// waits or measures takes a Clock so tests can drive time by hand.
#pragma once

#include <chrono>
#include <cstdint>

namespace tessorim {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point system_now() = 0;
  // Monotonic time for durations and deadlines.
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Blocks for the given time (a fake advances its clocks instead).
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;

  // Whole Unix seconds of system_now().
  int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
  }
};

// The process's real clock.
Clock& real_clock();

}  // namespace tessorim
