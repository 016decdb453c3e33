// Non-destructive repair of the database schema after a plugin reported a
// schema failure: create the missing tables, then run the migrations.
#pragma once

#include <functional>
#include <string_view>

#include "core/error.hpp"
#include "server/failure_tracker.hpp"

namespace tessorim {

// The two database steps, handed in by the daemon (bound to its pool) or
// by tests (fakes). Each blocks until its database work is done.
class SchemaRecovery {
 public:
  using Step = std::function<Status()>;

  // Without steps (no database): every run fails with a Database error.
  SchemaRecovery() = default;
  SchemaRecovery(Step create_missing_tables, Step run_migrations)
      : create_missing_tables_(std::move(create_missing_tables)), run_migrations_(std::move(run_migrations)) {}

  // Creates the missing tables and, when that worked, runs the migration
  // chain. The first error stops the recovery and is returned.
  Status run();

 private:
  Step create_missing_tables_;
  Step run_migrations_;
};

// Runs the recovery with its events: WARN before, INFO "schema recovery
// complete" after, or ERROR "schema recovery failed" once an hour per
// plugin (WARN repeats in between). `plugin` is the failing plugin's
// pipeline name (the throttle key); `schema_plugin` is the name the error
// carries (the events' field). Never fails.
void run_schema_recovery(SchemaRecovery& recovery, FailureThrottle& throttle, std::string_view plugin,
                         std::string_view schema_plugin, MonoTime now);

}  // namespace tessorim
