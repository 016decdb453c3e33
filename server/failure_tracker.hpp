// What the tick loop does with a failed plugin run: the failure class of
// the error, the hourly report throttle, the grace period of transient
// database errors and the early retry of hourly plugins.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/plugin.hpp"
#include "core/report_scope.hpp"

namespace tessorim {

class SchemaRecovery;

using MonoTime = std::chrono::steady_clock::time_point;

// now - from, or 0 when the monotonic clock reads earlier than from.
std::chrono::nanoseconds elapsed_since(MonoTime from, MonoTime now);

// The sub-class of a database driver message: "sqlite-busy",
// "mysql-1213", "pool-timeout", "connection", "returned" or "other".
std::string database_failure_subclass(std::string_view message);

// The short failure class of an error, e.g. "plugin", "database:sqlite-busy".
std::string failure_class(const CoreError& error);

// Lock-wait, deadlock, busy and locked: retried quietly for a while.
bool is_transient_failure_class(std::string_view failure_class);

// The built-ins that work per domain; their slow runs are warnings
// and their reports carry the tag feature=domain_zel.
bool is_per_domain_plugin(std::string_view plugin_name);

// Remembers which (plugin, class) pairs were reported and when, and when
// each plugin's current run of transient failures began. One per loop.
class FailureThrottle {
 public:
  static constexpr std::chrono::seconds kReportWindow{3600};
  static constexpr std::chrono::seconds kTransientGrace{900};

  // False while the pair was reported less than an hour ago (nothing
  // changes); otherwise records now as its report time and returns true.
  bool should_report_failure(std::string_view plugin, std::string_view failure_class, MonoTime now);

  // The first failure of the plugin's transient streak; starts one at now.
  MonoTime transient_streak_start(std::string_view plugin, MonoTime now);

  // A success: forgets every report of the plugin and its streak.
  void clear_plugin(std::string_view plugin);

  bool has_transient_streak(std::string_view plugin) const;
  size_t reported_count() const { return reported_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, MonoTime> reported_;
  std::unordered_map<std::string, MonoTime> streaks_;
};

// Emits ERROR "Plugin '<name>' execution failed: <class>" (which the
// crash-report bridge turns into a report), inside a nested scope tagged
// feature=domain_zel for a per-domain plugin when the client is active.
void report_plugin_failure(ReportScope& reports, std::string_view plugin, std::string_view failure_class,
                           const CoreError& error);

// Handles one failed run of `plugin`, right after execute returned
// `error`: logs or reports it (throttled), runs schema recovery for a
// schema failure, and moves `last_start` for an early retry of a
// transient failure of a plugin whose period is 61 s or more. Never fails.
void handle_plugin_failure(Plugin& plugin, const CoreError& error, std::optional<MonoTime>& last_start,
                           FailureThrottle& throttle, Clock& clock, ReportScope& reports,
                           SchemaRecovery& recovery);

}  // namespace tessorim
