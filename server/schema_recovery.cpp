/*
 * Runs the two repair steps in order and logs how they went. A failed repair goes through the same
 * FailureThrottle as plugin failures, so a schema that stays broken does not raise an ERROR on
 * each attempt.
 */
#include "server/schema_recovery.hpp"

#include "core/log.hpp"

namespace tessorim {

namespace {
constexpr std::string_view kTarget = "tessorim_server";
}  // namespace

Status SchemaRecovery::run() {
  // An empty std::function would throw when called, so both steps are checked before either runs.
  if (!create_missing_tables_ || !run_migrations_) {
    return CoreError::database("schema recovery unavailable: no database connection");
  }
  if (Status s = create_missing_tables_(); !s.ok()) return s;
  return run_migrations_();
}

void run_schema_recovery(SchemaRecovery& recovery, FailureThrottle& throttle, std::string_view plugin,
                         std::string_view schema_plugin, MonoTime now) {
  log_warn(kTarget, "DB schema error reported; running non-destructive schema recovery",
           {{"plugin", LogValue(schema_plugin)}});
  Status result = recovery.run();
  if (result.ok()) {
    log_info(kTarget, "schema recovery complete", {{"plugin", LogValue(schema_plugin)}});
    return;
  }
  // The fixed class gives recovery its own hourly window, apart from the plugin failure that led
  // here.
  const LogLevel level =
      throttle.should_report_failure(plugin, "schema-recovery-failed", now) ? LogLevel::Error : LogLevel::Warn;
  log_event(level, kTarget,
            level == LogLevel::Error ? "schema recovery failed" : "schema recovery failed (repeat; suppressed from Sentry)",
            {{"plugin", LogValue(schema_plugin)}, {"error", log_display(result.error().display())}});
}

}  // namespace tessorim
