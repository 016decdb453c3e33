// Keeps a helper that timed out from being asked again for a while, so a
// hanging helper costs the tick one time-out per back-off rather than one
// per run. The back-off starts at one minute and doubles up to ten; an
// answer of any kind ends it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/clock.hpp"

namespace tessorim {

class HelperBackoff {
 public:
  static constexpr std::chrono::seconds kFirst{60};
  static constexpr std::chrono::seconds kLongest{600};

  // `helper` names the program in the log lines.
  explicit HelperBackoff(std::string helper, Clock& clock = real_clock());

  // False while a back-off runs: the helper is not to be asked now.
  bool may_ask();
  // The run just made timed out: starts the next back-off, logging its
  // length when it differs from the one before.
  void timed_out();
  // The helper ended on its own (well or not): it is asked as usual again,
  // logged once when that ends a back-off.
  void answered();

  // The length of the back-off in force, if any; for tests.
  std::optional<std::chrono::seconds> current() const { return current_; }

 private:
  std::string helper_;
  Clock& clock_;
  std::optional<std::chrono::seconds> current_;
  std::chrono::steady_clock::time_point until_{};
};

}  // namespace tessorim
