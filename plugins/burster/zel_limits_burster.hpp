// ZelLimitsBurster: raises the CPU and I/O limits of busy containers
// while the host has spare capacity and returns them to normal under
// overload or once their overuse quota is spent. Decides at start-up
// whether bursting runs at all, builds its adjuster on the first tick,
// buffers the bursting events and writes them in batches, trims old ones
// daily and writes what is left when the daemon stops. It never fails a
// tick: every problem is a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bursting/burster_config.hpp"
#include "core/bursting/normal_limits.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/overload.hpp"
#include "core/zelapi.hpp"
#include "db/engine/db_pool.hpp"
#include "plugins/builtin_plugin.hpp"
#include "plugins/burster/adjust.hpp"
#include "plugins/burster/bursting_event.hpp"

namespace tessorim {

// Buffered events beyond this many (writes failing for long) lose the
// oldest, with a warning.
inline constexpr size_t kMaxBufferedBurstEvents = 100000;
// Every container keeps at least this much of its event history.
inline constexpr int64_t kBurstRetentionSec = 2592000;
inline constexpr std::chrono::seconds kBurstCleanupInterval{86400};

// True when bursting is available on the host (the flag file) and the
// settings file can be read and switches bursting on.
bool bursting_enabled_flag();

// Where the plugin takes the host's pieces from; tests replace them.
struct BursterHost {
  Clock* clock = &real_clock();
  std::function<std::shared_ptr<ZelApi>()> load_api = load_zel_api;
  std::function<std::unique_ptr<StatSource>()> stat_source = [] { return std::make_unique<ProcStatSource>(); };
  std::function<std::unique_ptr<NormalLimitsSource>()> normal_limits = [] {
    return std::make_unique<NormalLimitsFile>();
  };
  // Events kept for the next write while writes fail.
  size_t max_buffered_events = kMaxBufferedBurstEvents;
};

class ZelLimitsBurster : public BuiltinPlugin<"ZelLimitsBurster"> {
 public:
  // Never fails: a host without bursting, a bad settings file or a
  // missing container library leave the plugin disabled, with a log line.
  ZelLimitsBurster(DbPool pool, const Config& config, BursterHost host = {});

  bool is_enabled() const override { return enabled_; }
  // One step; always succeeds.
  Status execute(ZelData& data) override;
  // Writes the events still buffered; always succeeds.
  Status shutdown() override;

  const std::optional<BursterConfig>& settings() const { return settings_; }
  const Adjuster* adjuster() const { return adjuster_ ? &*adjuster_ : nullptr; }
  size_t buffered_events() const { return events_.size(); }

 private:
  void initialise();
  void write_buffer();

  DbPool pool_;
  BursterHost host_;
  uint64_t id_base_;
  bool enabled_ = false;
  std::optional<BursterConfig> settings_;
  std::shared_ptr<ZelApi> api_;
  std::optional<Adjuster> adjuster_;
  // The last tick's input, refreshed in place each tick.
  BursterInput input_;
  std::deque<BurstingEvent> events_;
  std::chrono::steady_clock::time_point last_dump_;
  std::chrono::steady_clock::time_point last_cleanup_;
};

}  // namespace tessorim
