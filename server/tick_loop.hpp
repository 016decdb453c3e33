// The daemon's tick loop: runs the due plugins of the pipeline in order
// against one cycle record, once per interval, until the shutdown flag is
// set; measures runs and ticks and hands failures to the failure handling.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/plugin.hpp"
#include "core/zel_data.hpp"
#include "server/failure_tracker.hpp"
#include "core/report_scope.hpp"
#include "server/schema_recovery.hpp"

namespace tessorim {

// What the loop needs besides the pipeline: time, the crash-report scope
// and the database steps of schema recovery.
struct TickLoopServices {
  Clock& clock;
  ReportScope& reports;
  SchemaRecovery& schema_recovery;
};

// When the first tick of a run starts.
enum class FirstTick {
  Now,
  // Half-way into a wall-clock second: the ticks then keep to that phase,
  // and a reading's whole-second stamp is never carried across a second
  // boundary by milliseconds of jitter.
  HalfSecond,
};

// One loop's state: the cycle record, the last start of each pipeline
// position, the failure throttle and the tick schedule. The pipeline must
// outlive it and must not change while it runs.
//
// The schedule is fixed on the monotonic clock: each tick starts one
// interval after the previous one started, so the time the ticks take and
// the overshoot of every sleep never add up. A tick that takes the whole
// interval or more is followed at once by the next, which starts the
// schedule afresh.
class TickLoop {
 public:
  // interval_secs is the `interval` setting (never 0).
  TickLoop(std::vector<std::unique_ptr<Plugin>>& pipeline, uint64_t interval_secs,
           const std::atomic<bool>& shutdown_requested, TickLoopServices services);

  // Logs "Event loop starting", waits for the first tick's moment, then
  // ticks and sleeps until the shutdown flag is seen ("Shutdown signal
  // received"). Never fails.
  void run(FirstTick first = FirstTick::Now);

  // One iteration: false (after "Shutdown signal received") when the flag
  // is set; otherwise runs one tick, sleeps until the next one is due and
  // returns true.
  bool iterate();

  // Runs the due plugins once and returns the tick's elapsed time.
  std::chrono::nanoseconds tick();

  const ZelData& data() const { return data_; }
  ZelData& data() { return data_; }
  const std::optional<MonoTime>& last_start(size_t position) const { return last_start_[position]; }
  FailureThrottle& throttle() { return throttle_; }

 private:
  // Sleeps in slices until the monotonic clock reaches `until`, or the
  // shutdown flag is seen before a slice.
  void sleep_until(MonoTime until);
  // Sleeps until the wall clock is half-way into a second.
  void wait_for_half_second();

  std::vector<std::unique_ptr<Plugin>>& pipeline_;
  uint64_t interval_secs_;
  const std::atomic<bool>& shutdown_;
  TickLoopServices services_;
  ZelData data_;
  std::vector<std::optional<MonoTime>> last_start_;
  FailureThrottle throttle_;
  // The moment the current tick was due; none before the first tick and
  // after a tick that took the whole interval.
  std::optional<MonoTime> scheduled_start_;
};

// The daemon's entry to the loop: builds a TickLoop and runs it, the first
// tick half-way into a wall-clock second. On return the caller shuts the
// plugins down and closes the database.
void run_event_loop(std::vector<std::unique_ptr<Plugin>>& pipeline, uint64_t interval_secs,
                    const std::atomic<bool>& shutdown_requested, TickLoopServices services);

// "b=7,c=7": the non-zero entries, slowest first (ties keep run order).
std::string format_breakdown(const std::vector<std::pair<std::string, uint64_t>>& entries);

}  // namespace tessorim
