/*
 * Drives the pipeline through a loop of check the shutdown flag, tick, sleep. run_event_loop
 * builds one TickLoop and run repeats iterate until it returns false. The loop carries three
 * things from tick to tick: the record handed to the plugins, the last start of each pipeline
 * position, and the due time that tick sets and iterate advances. Durations come from the
 * monotonic clock; the wall clock is read just once, to place the first tick within a second.
 */
#include "server/tick_loop.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/log.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_server";
constexpr std::chrono::nanoseconds kSleepSlice = std::chrono::milliseconds(250);
constexpr std::chrono::nanoseconds kSlowRun = std::chrono::seconds(1);

uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uint64_t whole_secs(std::chrono::nanoseconds d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The interval as a duration; an absurdly large setting saturates (at
// about 146 years) rather than overflowing the nanosecond count, also once
// added to a monotonic time point.
std::chrono::nanoseconds interval_duration(uint64_t secs) {
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000000000ULL / 2;
  // The minimum is taken before the cast, since a setting above the int64 range would otherwise
  // turn negative.
  return std::chrono::seconds(static_cast<int64_t>(std::min(secs, kMaxSecs)));
}

// Used for log fields only. Saturates because the multiplication would wrap for huge settings and
// log a small, misleading number.
uint64_t interval_ms(uint64_t secs) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max() / 1000;
  return secs > kMax ? std::numeric_limits<uint64_t>::max() : secs * 1000;
}

}  // namespace

std::string format_breakdown(const std::vector<std::pair<std::string, uint64_t>>& entries) {
  std::vector<std::pair<std::string, uint64_t>> shown;
  for (const auto& e : entries)
    if (e.second != 0) shown.push_back(e);
  // Equal times must keep pipeline order, hence the stable sort: a=0, b=7, c=7, d=12 gives
  // "d=12,b=7,c=7".
  std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [name, ms] : shown) {
    if (!out.empty()) out += ',';
    out += name;
    out += '=';
    out += std::to_string(ms);
  }
  return out;
}

TickLoop::TickLoop(std::vector<std::unique_ptr<Plugin>>& pipeline, uint64_t interval_secs,
                   const std::atomic<bool>& shutdown_requested, TickLoopServices services)
    : pipeline_(pipeline),
      interval_secs_(interval_secs),
      shutdown_(shutdown_requested),
      services_(services),
      last_start_(pipeline.size()) {}

void TickLoop::run(FirstTick first) {
  log_info(kTarget, "Event loop starting",
           {{"interval_secs", LogValue(interval_secs_)}, {"plugin_count", LogValue(pipeline_.size())}});
  // A shutdown during this wait ends it early, and the first iterate then returns false without
  // running a plugin.
  if (first == FirstTick::HalfSecond) wait_for_half_second();
  while (iterate()) {
  }
}

bool TickLoop::iterate() {
  if (shutdown_.load()) {
    log_info(kTarget, "Shutdown signal received");
    return false;
  }
  const std::chrono::nanoseconds elapsed = tick();
  // Whole seconds suffice because the interval is itself whole: with 5, a tick of 4.9 s counts as
  // 4 and still goes through the schedule below.
  if (whole_secs(elapsed) >= interval_secs_) {
    log_warn(kTarget, "Tick took longer than interval \u2014 no sleep",
             {{"elapsed_ms", LogValue(whole_ms(elapsed))}, {"interval_ms", LogValue(interval_ms(interval_secs_))}});
    scheduled_start_.reset();
    return true;
  }
  // tick has just filled scheduled_start_, so it can be dereferenced. Adding to the due time, not
  // the real start, keeps the phase: due at 100.0 s but started at 100.2 s, with interval 5, the
  // next is due at 105.0 s.
  const MonoTime next = *scheduled_start_ + interval_duration(interval_secs_);
  scheduled_start_ = next;
  sleep_until(next);
  return true;
}

std::chrono::nanoseconds TickLoop::tick() {
  Clock& clock = services_.clock;
  const MonoTime tick_start = clock.steady_now();
  // A tick that starts a whole interval or more after it was due (the
  // process was stopped, the clock jumped) starts the schedule afresh
  // instead of being followed by the missed ticks back to back.
  if (!scheduled_start_ || elapsed_since(*scheduled_start_, tick_start) >= interval_duration(interval_secs_))
    scheduled_start_ = tick_start;
  // Read once per tick, so that collecting the breakdown and logging it follow the same answer.
  const bool debug = log_enabled(LogLevel::Debug, kTarget);
  std::vector<std::pair<std::string, uint64_t>> breakdown;

  for (size_t i = 0; i < pipeline_.size(); ++i) {
    Plugin& plugin = *pipeline_[i];
    if (!plugin.is_enabled()) continue;
    const std::optional<uint64_t> period = plugin.period();
    std::optional<MonoTime>& last = last_start_[i];
    const MonoTime now = clock.steady_now();
    // A plugin without a period, or one not started yet, runs now. Fractions are dropped: with
    // period 60, a start 59.9 s ago counts as 59 and the plugin waits for a later tick.
    if (last && period && whole_secs(elapsed_since(*last, now)) < *period) continue;
    // The start counts whatever the outcome, so a failing hourly plugin
    // is not retried on every tick.
    last = now;
    const MonoTime run_start = clock.steady_now();
    Status result = plugin.execute(data_);
    if (result.ok()) {
      throttle_.clear_plugin(plugin.name());
      const std::chrono::nanoseconds took = elapsed_since(run_start, clock.steady_now());
      // Exactly one second is not slow yet. Failed runs get no such line.
      if (took > kSlowRun) {
        const bool per_domain = is_per_domain_plugin(plugin.name());
        log_event(per_domain ? LogLevel::Warn : LogLevel::Debug, kTarget,
                  per_domain ? "Per-domain plugin execution took >1s" : "Plugin execution took >1s",
                  {{"plugin", LogValue(plugin.name())}, {"elapsed_ms", LogValue(whole_ms(took))}});
      }
    } else {
      // A returned error does not end the tick; the plugins after this one still get their turn.
      // The slot passed here already holds this run's start.
      handle_plugin_failure(plugin, result.error(), last, throttle_, clock, services_.reports,
                            services_.schema_recovery);
    }
    // Measured after the failure handling, so a failed plugin's entry includes the time spent
    // there.
    if (debug) breakdown.emplace_back(std::string(plugin.name()), whole_ms(elapsed_since(run_start, clock.steady_now())));
  }

  const std::chrono::nanoseconds elapsed = elapsed_since(tick_start, clock.steady_now());
  if (debug) {
    log_debug(kTarget, "Tick complete",
              {{"tick_ms", LogValue(whole_ms(elapsed))},
               {"interval_ms", LogValue(interval_ms(interval_secs_))},
               {"plugins_run", LogValue(breakdown.size())},
               {"breakdown", LogValue(format_breakdown(breakdown))}});
  }
  return elapsed;
}

void TickLoop::sleep_until(MonoTime until) {
  // What is left is measured afresh before every slice, so a slice that
  // overslept shortens the next one instead of delaying the schedule.
  for (;;) {
    const MonoTime now = services_.clock.steady_now();
    if (now >= until) return;
    if (shutdown_.load()) return;
    // The slice bounds how long a shutdown request can go unnoticed, even with an interval of
    // minutes.
    services_.clock.sleep_for(std::min<std::chrono::nanoseconds>(until - now, kSleepSlice));
  }
}

void TickLoop::wait_for_half_second() {
  constexpr std::chrono::nanoseconds kSecond = std::chrono::seconds(1);
  constexpr std::chrono::nanoseconds kHalf = std::chrono::milliseconds(500);
  const auto since_epoch = services_.clock.system_now().time_since_epoch();
  // The remainder takes the sign of the dividend, so a clock set before the epoch gives a negative
  // value, which the next line lifts into 0 to 1 s.
  std::chrono::nanoseconds into_second = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch) % kSecond;
  if (into_second < std::chrono::nanoseconds(0)) into_second += kSecond;
  // At 0.2 s into the second this gives 0.3 s; at 0.7 s it gives -0.2 s, which becomes 0.8 s and
  // so reaches the next second's half.
  std::chrono::nanoseconds wait = kHalf - into_second;
  if (wait < std::chrono::nanoseconds(0)) wait += kSecond;
  sleep_until(services_.clock.steady_now() + wait);
}

void run_event_loop(std::vector<std::unique_ptr<Plugin>>& pipeline, uint64_t interval_secs,
                    const std::atomic<bool>& shutdown_requested, TickLoopServices services) {
  TickLoop loop(pipeline, interval_secs, shutdown_requested, services);
  loop.run(FirstTick::HalfSecond);
}

}  // namespace tessorim
