/*
 * Backs the Clock interface with the standard library's clocks and thread sleep, through one
 * stateless instance that is built on first use and then shared.
 */
#include "core/clock.hpp"

#include <thread>

namespace tessorim {

namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace tessorim
