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

// The interval as a duration; an absurdly large setting saturates rather
// than overflowing the nanosecond count.
std::chrono::nanoseconds interval_duration(uint64_t secs) {
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000000000ULL;
  return std::chrono::seconds(static_cast<int64_t>(std::min(secs, kMaxSecs)));
}

uint64_t interval_ms(uint64_t secs) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max() / 1000;
  return secs > kMax ? std::numeric_limits<uint64_t>::max() : secs * 1000;
}

}  // namespace

std::string format_breakdown(const std::vector<std::pair<std::string, uint64_t>>& entries) {
  std::vector<std::pair<std::string, uint64_t>> shown;
  for (const auto& e : entries)
    if (e.second != 0) shown.push_back(e);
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

void TickLoop::run() {
  log_info(kTarget, "Event loop starting",
           {{"interval_secs", LogValue(interval_secs_)}, {"plugin_count", LogValue(pipeline_.size())}});
  while (iterate()) {
  }
}

bool TickLoop::iterate() {
  if (shutdown_.load()) {
    log_info(kTarget, "Shutdown signal received");
    return false;
  }
  const std::chrono::nanoseconds elapsed = tick();
  if (whole_secs(elapsed) >= interval_secs_) {
    log_warn(kTarget, "Tick took longer than interval \u2014 no sleep",
             {{"elapsed_ms", LogValue(whole_ms(elapsed))}, {"interval_ms", LogValue(interval_ms(interval_secs_))}});
    return true;
  }
  sleep_rest(elapsed);
  return true;
}

std::chrono::nanoseconds TickLoop::tick() {
  Clock& clock = services_.clock;
  const MonoTime tick_start = clock.steady_now();
  const bool debug = log_enabled(LogLevel::Debug, kTarget);
  std::vector<std::pair<std::string, uint64_t>> breakdown;

  for (size_t i = 0; i < pipeline_.size(); ++i) {
    Plugin& plugin = *pipeline_[i];
    if (!plugin.is_enabled()) continue;
    const std::optional<uint64_t> period = plugin.period();
    std::optional<MonoTime>& last = last_start_[i];
    const MonoTime now = clock.steady_now();
    if (last && period && whole_secs(elapsed_since(*last, now)) < *period) continue;
    // The start counts whatever the outcome, so a failing hourly plugin
    // is not retried on every tick.
    last = now;
    const MonoTime run_start = clock.steady_now();
    Status result = plugin.execute(data_);
    if (result.ok()) {
      throttle_.clear_plugin(plugin.name());
      const std::chrono::nanoseconds took = elapsed_since(run_start, clock.steady_now());
      if (took > kSlowRun) {
        const bool per_domain = is_per_domain_plugin(plugin.name());
        log_event(per_domain ? LogLevel::Warn : LogLevel::Debug, kTarget,
                  per_domain ? "Per-domain plugin execution took >1s" : "Plugin execution took >1s",
                  {{"plugin", LogValue(plugin.name())}, {"elapsed_ms", LogValue(whole_ms(took))}});
      }
    } else {
      handle_plugin_failure(plugin, result.error(), last, throttle_, clock, services_.reports,
                            services_.schema_recovery);
    }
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

void TickLoop::sleep_rest(std::chrono::nanoseconds tick_elapsed) {
  std::chrono::nanoseconds remaining = interval_duration(interval_secs_) - tick_elapsed;
  while (remaining > std::chrono::nanoseconds(0)) {
    if (shutdown_.load()) return;
    const std::chrono::nanoseconds slice = std::min(remaining, kSleepSlice);
    services_.clock.sleep_for(slice);
    remaining -= slice;
  }
}

void run_event_loop(std::vector<std::unique_ptr<Plugin>>& pipeline, uint64_t interval_secs,
                    const std::atomic<bool>& shutdown_requested, TickLoopServices services) {
  TickLoop loop(pipeline, interval_secs, shutdown_requested, services);
  loop.run();
}

}  // namespace tessorim
