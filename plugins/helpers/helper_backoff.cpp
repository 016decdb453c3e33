/*
 * Turns time-outs in a row into a growing wait, which callers check before a run and update after
 * it.
 */
#include "plugins/helpers/helper_backoff.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace tessorim {

namespace {
constexpr const char* kTarget = "tessorim_plugins::helpers";
}  // namespace

HelperBackoff::HelperBackoff(std::string helper, Clock& clock) : helper_(std::move(helper)), clock_(clock) {}

// An elapsed wait leaves current_ set, so another time-out still doubles it; only answered()
// clears it.
bool HelperBackoff::may_ask() { return !current_ || clock_.steady_now() >= until_; }

void HelperBackoff::timed_out() {
  // Time-outs in a row give 60, 120, 240, 480, then 600 seconds (960 is capped); a repeated 600
  // logs nothing.
  const std::chrono::seconds next = current_ ? std::min(*current_ * 2, kLongest) : kFirst;
  if (next != current_) {
    log_warn(kTarget, helper_ + " timed out; not asked again for a while",
             {{"helper", log_display(helper_)}, {"backoff_secs", static_cast<uint64_t>(next.count())}});
  }
  current_ = next;
  until_ = clock_.steady_now() + next;
}

void HelperBackoff::answered() {
  if (!current_) return;
  log_info(kTarget, helper_ + " answers again; asked on every run", {{"helper", log_display(helper_)}});
  current_.reset();
}

}  // namespace tessorim
