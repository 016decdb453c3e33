// Test helper: a clock that only moves when told to. sleep_for advances it
// and records the requested sleeps.
#pragma once

#include <chrono>
#include <vector>

#include "core/clock.hpp"

namespace tessorim::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t unix_start = 1700000000)
      : system_(std::chrono::system_clock::time_point(std::chrono::seconds(unix_start))),
        steady_(std::chrono::steady_clock::time_point(std::chrono::seconds(1000))) {}

  std::chrono::system_clock::time_point system_now() override { return system_; }
  std::chrono::steady_clock::time_point steady_now() override { return steady_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    advance(d);
  }

  void advance(std::chrono::nanoseconds d) {
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  // Moves only the wall clock (a step of the system time).
  void step_wall(std::chrono::nanoseconds d) {
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  std::chrono::system_clock::time_point system_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace tessorim::testing
