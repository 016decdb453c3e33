/*
 * Runs the burster as a daemon plugin, in stages that each depend on the one before. The
 * constructor checks the flag, the settings and the container library, and enables the plugin only
 * if all are there. The first tick then loads the stored histories and builds the adjuster, and a
 * failure there disables the plugin for good. Each working tick refreshes the input, takes one
 * adjuster step and appends its events to a buffer, which is written out and trimmed on separate
 * timers read from the steady clock. Shutdown makes a last attempt to write that buffer.
 */
#include "plugins/burster/zel_limits_burster.hpp"

#include <algorithm>
#include <string>

#include "core/bursting/bursting_available.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/texts/numbers.hpp"
#include "plugins/burster/storage.hpp"

namespace tessorim {

namespace {

std::filesystem::path settings_path() { return paths::host_path(paths::kBursterSettings); }

}  // namespace

bool bursting_enabled_flag() {
  if (!bursting_available(paths::kBurstableFlag)) return false;
  auto cfg = read_cfg_file(settings_path());
  return cfg.ok() && cfg_bool(*cfg, "bursting_enabled");
}

ZelLimitsBurster::ZelLimitsBurster(DbPool pool, const Config& config, BursterHost host)
    : pool_(std::move(pool)), host_(std::move(host)), id_base_(config.use_big_uids ? kZelIdBaseBig : kZelIdBase) {
  const auto now = host_.clock->steady_now();
  // Set a day back so that the first events are written at once for any dump period up to 24
  // hours. The cleanup timer starts from now instead, so the first cleanup comes one full interval
  // after start.
  last_dump_ = now - std::chrono::hours(24);
  last_cleanup_ = now;

  if (!bursting_enabled_flag()) {
    log_info(kBursterLogTarget, "Bursting is not available on this system");
    return;
  }
  // This is a second read of the file the flag check has just read, so it can still fail and is
  // checked again.
  auto cfg = read_cfg_file(settings_path());
  if (!cfg.ok()) {
    log_warn(kBursterLogTarget, "Failed to read burster config: " + cfg.error().display());
    return;
  }
  auto parsed = read_burster_config(*cfg, config);
  if (!parsed.ok()) {
    log_error(kBursterLogTarget, "Failed to parse burster config: " + parsed.error().display());
    return;
  }
  if (!parsed->bursting_enabled) {
    log_info(kBursterLogTarget, "Bursting is disabled in configuration");
    return;
  }
  api_ = host_.load_api();
  if (!api_) {
    log_error(kBursterLogTarget, "Failed to initialize libzel — ZEL kernel module not available, bursting disabled");
    return;
  }
  // Settings are stored only after every check has passed; initialise and shutdown take an empty
  // value to mean that bursting never started.
  settings_ = std::move(parsed).value();
  enabled_ = true;
  log_info(kBursterLogTarget, "Bursting enabled — quota: " + std::to_string(settings_->bursting_quota_sec) +
                                  "s, window: " + std::to_string(settings_->bursting_quota_window_sec) +
                                  "s, cpu_mult: " + format_float_display(settings_->bursting_cpu_multiplier) +
                                  ", io_mult: " + format_float_display(settings_->bursting_io_multiplier));
}

void ZelLimitsBurster::initialise() {
  if (!settings_ || !api_) {
    enabled_ = false;
    return;
  }
  // The handle moves into the setter, leaving api_ null. The failure paths below therefore set
  // enabled_ to false, which makes later ticks return before reaching this point again.
  LimitsSetter setter(std::exchange(api_, nullptr));
  const BursterConfig& s = *settings_;
  auto histories = init_bursting_storage(pool_, s.server_id, s.bursting_quota_window_sec);
  if (!histories.ok()) {
    enabled_ = false;
    return;
  }
  auto factory = StateManagerFactory::create(std::move(histories).value(), std::move(setter),
                                             static_cast<double>(s.bursting_quota_sec),
                                             static_cast<double>(s.bursting_quota_window_sec),
                                             s.bursting_cpu_multiplier, s.bursting_io_multiplier);
  if (!factory.ok()) {
    log_error(kBursterLogTarget, "Failed to create state manager factory: " + factory.error());
    enabled_ = false;
    return;
  }
  auto detector = std::make_unique<OverloadDetector>(
      host_.stat_source(), static_cast<size_t>(s.bursting_idle_time_samples_num), s.bursting_idle_time_threshold);
  // The highest load is the complement of the idle threshold: a threshold of 0.1 gives a maximum
  // load of 0.9.
  adjuster_.emplace(std::move(detector), ZelsTracker(std::move(factory).value(), id_base_, s.bursting_debug_mode),
                    host_.normal_limits(), 1.0 - s.bursting_idle_time_threshold, s.bursting_debug_mode);
}

void ZelLimitsBurster::write_buffer() {
  // The batch is a copy, so the buffer stays whole until the save has succeeded.
  const std::vector<BurstingEvent> batch(events_.begin(), events_.end());
  auto saved = save_bursting_events(pool_, settings_->server_id, batch);
  if (saved.ok()) {
    events_.clear();
    return;
  }
  log_error(kBursterLogTarget, "Failed to flush bursting events: " + saved.error().display());
  // The events stay at the front of the buffer for the next write; a
  // database that stays away does not grow the buffer without end.
  if (events_.size() > host_.max_buffered_events) {
    // With a limit of 100000 and 100250 events waiting, the oldest 250 go. The limit is applied
    // only after a failed write, so the buffer may exceed it between writes.
    const size_t drop = events_.size() - host_.max_buffered_events;
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(drop));
    log_warn(kBursterLogTarget, "Dropped " + std::to_string(drop) + " oldest bursting events: more than " +
                                    std::to_string(host_.max_buffered_events) + " wait to be written");
  }
}

Status ZelLimitsBurster::execute(ZelData& data) {
  if (!enabled_) return {};
  if (!adjuster_) {
    initialise();
    if (!adjuster_) return {};
  }
  refresh_burster_input(data, input_);
  const BursterInput& input = input_;
  log_debug(kBursterLogTarget, "Burster: execute tick",
            {{"active_zels", input.active_zels.size()},
             {"stats", input.stats.size()},
             {"usages_5s", input.usages_5s.size()}});
  std::vector<BurstingEvent> produced = adjuster_->step(input);
  if (!produced.empty()) {
    log_info(kBursterLogTarget, "Burster: produced events", {{"count", produced.size()}});
    events_.insert(events_.end(), produced.begin(), produced.end());
  }

  const auto now = host_.clock->steady_now();
  // The clamp keeps the period representable once it is converted to nanoseconds for the
  // comparison with the clock difference.
  const auto period = std::chrono::seconds(
      static_cast<int64_t>(std::min<uint64_t>(settings_->bursting_database_dump_period_sec, INT64_MAX / 1000000000)));
  if (!events_.empty() && now - last_dump_ >= period) {
    write_buffer();
    // The timer restarts after a failed write too, so a database that is down is tried once per
    // period and not on every tick.
    last_dump_ = now;
  }

  if (now - last_cleanup_ >= kBurstCleanupInterval) {
    // The longer of the quota window and the fixed retention wins: a window of 86400 still keeps
    // 2592000 seconds, while one of 5184000 keeps all 5184000, so the cleanup leaves the rows a
    // restart needs to count the quota.
    const int64_t window = static_cast<int64_t>(std::max<uint64_t>(
        std::min<uint64_t>(settings_->bursting_quota_window_sec, INT64_MAX / 2), kBurstRetentionSec));
    auto cleaned = cleanup_bursting_events(pool_, settings_->server_id, host_.clock->unix_now() - window);
    if (cleaned.ok()) {
      log_info(kBursterLogTarget, "Cleaned up bursting events older than the retention window");
    } else {
      log_error(kBursterLogTarget, "Failed to cleanup old bursting events: " + cleaned.error().display());
    }
    last_cleanup_ = now;
  }
  return {};
}

Status ZelLimitsBurster::shutdown() {
  // Settings outlive a failed initialise, so they show only that a server id is there to write
  // under.
  if (events_.empty() || !settings_) return {};
  const std::vector<BurstingEvent> batch(events_.begin(), events_.end());
  auto saved = save_bursting_events(pool_, settings_->server_id, batch);
  if (saved.ok()) {
    events_.clear();
  } else {
    log_error(kBursterLogTarget, "Failed to flush bursting events on shutdown: " + saved.error().display());
  }
  return {};
}

std::unique_ptr<Plugin> make_zel_limits_burster(const BuiltinContext& context) {
  // Without a database there is nowhere to load or store histories, so no plugin is made.
  if (context.db == nullptr) return nullptr;
  return std::make_unique<ZelLimitsBurster>(*context.db, context.config);
}

}  // namespace tessorim
