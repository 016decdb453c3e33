/*
 * Turns a failed plugin run into a log event whose level depends on what failed and how recently
 * the same failure was reported. handle_plugin_failure drives it: the error becomes a class
 * string, a transient class may pass quietly through its grace period, and the rest goes through
 * the throttle. Schema recovery and the early retry follow, whatever was logged. The state between
 * runs lives in the caller's FailureThrottle, which recovery also uses. clear_plugin has to follow
 * a successful run, or an old streak would use up the grace of later failures.
 */
#include "server/failure_tracker.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/log.hpp"
#include "core/texts/numbers.hpp"
#include "server/schema_recovery.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_server";
constexpr std::string_view kReturnedPrefix = "error returned from database: ";
constexpr std::string_view kCodePrefix = "(code: ";

// SQLite primary result codes worth a name; others are shown as numbers.
std::string sqlite_primary_name(uint8_t code) {
  // The names "busy" and "locked" are also matched in is_transient_failure_class; changing them
  // here alone would end the quiet retries for SQLite locks.
  switch (code) {
    case 1: return "error";
    case 5: return "busy";
    case 6: return "locked";
    case 7: return "nomem";
    case 8: return "readonly";
    case 10: return "ioerr";
    case 11: return "corrupt";
    case 13: return "full";
    case 14: return "cantopen";
    case 19: return "constraint";
    case 26: return "notadb";
    default: return std::to_string(code);
  }
}

std::string_view kind_class(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Config: return "config";
    case ErrorKind::Database: return "database";
    case ErrorKind::Io: return "io";
    case ErrorKind::Parse: return "parse";
    case ErrorKind::Plugin: return "plugin";
    case ErrorKind::PluginTimeout: return "plugin-timeout";
    case ErrorKind::DbSchemaFailure: return "db-schema-failure";
    case ErrorKind::UnsupportedZelVersion: return "unsupported-zel-version";
    case ErrorKind::UserNotFound: return "user-not-found";
    case ErrorKind::UserLookupFailed: return "user-lookup-failed";
    case ErrorKind::Chart: return "chart";
    case ErrorKind::Migration: return "migration";
  }
  // Reached only by a value outside the cases above. Without a default label, compilers can warn
  // when a new ErrorKind has no case.
  return "other";
}

std::string failure_message(std::string_view plugin, std::string_view cls, std::string_view suffix) {
  std::string m = "Plugin '";
  m.append(plugin).append("' execution failed: ").append(cls).append(suffix);
  return m;
}

void log_failure(LogLevel level, std::string_view plugin, std::string_view cls, std::string_view suffix,
                 const CoreError& error) {
  log_event(level, kTarget, failure_message(plugin, cls, suffix),
            {{"plugin", LogValue(plugin)}, {"cause", LogValue(cls)}, {"error", log_display(error.display())}});
}

// now - (period - 60) s, or nullopt when that point cannot be represented.
std::optional<MonoTime> early_retry_start(MonoTime now, uint64_t period_secs) {
  using Rep = std::chrono::nanoseconds::rep;
  // The caller passes 61 or more; a value under 60 would wrap around in unsigned arithmetic. With
  // 3600 this is 3540, so a start moved back that far comes due 60 s from now.
  const uint64_t back_secs = period_secs - 60;
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<Rep>::max()) / 1000000000ULL;
  // Keeps the multiplication by 1000000000 below from overflowing the signed nanosecond count.
  if (back_secs > kMaxSecs) return std::nullopt;
  const Rep back_ns = static_cast<Rep>(back_secs) * 1000000000;
  const Rep now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Tests the subtraction without doing it: back_ns is not negative, so min() + back_ns cannot
  // overflow, while now_ns - back_ns could.
  if (now_ns < std::numeric_limits<Rep>::min() + back_ns) return std::nullopt;
  return now - std::chrono::duration_cast<MonoTime::duration>(std::chrono::nanoseconds(back_ns));
}

}  // namespace

std::chrono::nanoseconds elapsed_since(MonoTime from, MonoTime now) {
  if (now <= from) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - from);
}

std::string database_failure_subclass(std::string_view message) {
  const size_t at = message.find(kReturnedPrefix);
  if (at != std::string_view::npos) {
    std::string_view rest = message.substr(at + kReturnedPrefix.size());
    if (rest.substr(0, kCodePrefix.size()) == kCodePrefix) {
      std::string_view code = rest.substr(kCodePrefix.size());
      // Without a ')' find returns npos, and the whole rest goes to parse_i64.
      code = code.substr(0, code.find(')'));
      auto parsed = parse_i64(code);
      if (!parsed.ok()) return "returned";
      // An extended result code carries its primary code in the low byte.
      const auto primary = static_cast<uint8_t>(static_cast<uint64_t>(parsed.value()) & 0xFFu);
      // For example "(code: 517)" gives 517 & 0xFF = 5, hence "sqlite-busy", the same class as
      // plain code 5. The cast to unsigned before the mask also gives negative codes a defined low
      // byte.
      return "sqlite-" + sqlite_primary_name(primary);
    }
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return "returned";
    // A rest such as "1213 (40001): ..." stops at the space and gives "mysql-1213". The number is
    // kept as text, so its length cannot overflow anything.
    return "mysql-" + std::string(rest.substr(0, digits));
  }
  // These two texts are looked for only when the database itself returned no error, so a returned
  // message that happens to contain them keeps its own class.
  if (message.find("pool timed out") != std::string_view::npos) return "pool-timeout";
  if (message.find("error communicating with database") != std::string_view::npos) return "connection";
  return "other";
}

std::string failure_class(const CoreError& error) {
  if (error.kind() == ErrorKind::Database) return "database:" + database_failure_subclass(error.text());
  return std::string(kind_class(error.kind()));
}

bool is_transient_failure_class(std::string_view cls) {
  // Compares the full string, with the "database:" prefix that failure_class adds; a bare subclass
  // such as "sqlite-busy" does not match.
  return cls == "database:mysql-1205" || cls == "database:mysql-1213" || cls == "database:sqlite-busy" ||
         cls == "database:sqlite-locked";
}

bool is_per_domain_plugin(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kPerDomain = {
      "DomainSaverX60", "HistoryCleaner", "DomainHistorySaver", "DomainUsageAggregator", "DomainRegistryCollector"};
  for (auto n : kPerDomain)
    if (n == name) return true;
  return false;
}

bool FailureThrottle::should_report_failure(std::string_view plugin, std::string_view cls, MonoTime now) {
  auto key = std::make_pair(std::string(plugin), std::string(cls));
  auto it = reported_.find(key);
  // A suppressed failure leaves the stored time alone, so the window runs from the last report,
  // not the last failure. A plugin failing every 10 minutes is therefore reported again at 60
  // minutes instead of staying silent for good.
  if (it != reported_.end() && elapsed_since(it->second, now) < kReportWindow) return false;
  reported_.insert_or_assign(std::move(key), now);
  return true;
}

MonoTime FailureThrottle::transient_streak_start(std::string_view plugin, MonoTime now) {
  // try_emplace keeps an existing start. The key is the plugin alone, so a busy error followed by
  // a locked one continues the same streak, and a non-transient failure in between does not end
  // it.
  auto [it, inserted] = streaks_.try_emplace(std::string(plugin), now);
  (void)inserted;
  return it->second;
}

void FailureThrottle::clear_plugin(std::string_view plugin) {
  // Called after every successful run: nothing to do in the usual case.
  if (reported_.empty() && streaks_.empty()) return;
  const std::string name(plugin);
  // The map sorts by plugin, then class, and an empty class sorts before any other, so this finds
  // the plugin's first entry and the loop below covers its adjacent ones. That includes the
  // "schema-recovery-failed" entry.
  auto first = reported_.lower_bound(std::make_pair(name, std::string()));
  auto last = first;
  while (last != reported_.end() && last->first.first == name) ++last;
  reported_.erase(first, last);
  streaks_.erase(name);
}

bool FailureThrottle::has_transient_streak(std::string_view plugin) const {
  return streaks_.count(std::string(plugin)) != 0;
}

void report_plugin_failure(ReportScope& reports, std::string_view plugin, std::string_view cls,
                           const CoreError& error) {
  auto emit = [&] { log_failure(LogLevel::Error, plugin, cls, "", error); };
  if (reports.active() && is_per_domain_plugin(plugin)) {
    // The empty fingerprint leaves in force the one set by the enclosing scope in
    // handle_plugin_failure.
    reports.with_scope({{"feature", "domain_zel"}}, {}, emit);
  } else {
    emit();
  }
}

void handle_plugin_failure(Plugin& plugin, const CoreError& error, std::optional<MonoTime>& last_start,
                           FailureThrottle& throttle, Clock& clock, ReportScope& reports,
                           SchemaRecovery& recovery) {
  const MonoTime now = clock.steady_now();
  const std::string name(plugin.name());
  const std::string cls = failure_class(error);
  const bool transient = is_transient_failure_class(cls);

  bool in_grace = false;
  if (transient) {
    const MonoTime streak = throttle.transient_streak_start(name, now);
    // The first failure of a streak has 0 s elapsed and is always within the grace. From 900 s on,
    // failures go to the throttle, which was not consulted before, so the grace warnings do not
    // use up the hourly report.
    if (elapsed_since(streak, now) < FailureThrottle::kTransientGrace) {
      log_failure(LogLevel::Warn, name, cls, " (transient; retrying)", error);
      in_grace = true;
    }
  }
  if (!in_grace) {
    if (throttle.should_report_failure(name, cls, now)) {
      if (reports.active()) {
        // Groups reports by plugin and class, so messages that differ only in detail fall
        // together.
        const std::vector<std::string> fingerprint = {"plugin-execution-failed", name, cls};
        reports.with_scope({{"error_cause", cls}}, fingerprint,
                           [&] { report_plugin_failure(reports, name, cls, error); });
      } else {
        report_plugin_failure(reports, name, cls, error);
      }
    } else {
      log_failure(LogLevel::Warn, name, cls, " (repeat; suppressed from Sentry)", error);
    }
  }

  // Runs even when the failure's own report was suppressed: the throttle limits reports, not
  // repair attempts.
  if (error.kind() == ErrorKind::DbSchemaFailure) {
    run_schema_recovery(recovery, throttle, name, error.plugin_name(), now);
  }

  if (transient) {
    const std::optional<uint64_t> period = plugin.period();
    // Hourly plugins retry a minute after a lock instead of an hour later;
    // short periods are due again soon anyway.
    if (period && *period >= 61) {
      // Applies after the grace period too. For a period of 3600, last_start becomes now - 3540 s;
      // when that point cannot be represented, last_start stays unchanged and the normal period
      // applies.
      if (auto start = early_retry_start(now, *period)) last_start = *start;
    }
  }
}

}  // namespace tessorim
