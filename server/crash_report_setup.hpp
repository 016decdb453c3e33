// The daemon's crash-report set-up: the client with the DSN of the
// `sentry_dsn` setting, the release and the environment, and the host's
// tags on its process-wide scope.
#pragma once

#include <memory>

#include "core/config.hpp"
#include "core/host_identity.hpp"
#include "core/crash_report/crash_report.hpp"

namespace tessorim {

struct CrashReporting {
  std::shared_ptr<CrashReportClient> client;
  // True when `env` is "testing" in any case: reporting stays off.
  bool testing_env = false;
};

// Creates the client (inactive with env=testing or without a valid DSN),
// installs its fatal-error handler and, when active, sets the tags
// server_id, package_version, system_id and "Control Panel Name". Never fails.
CrashReporting setup_crash_reporting(const Config& config, const PanelNameProvider& panel_name);

// Logs the set-up's own event ("Sentry reporting disabled (env=testing)" or
// "Sentry reporting initialized"); called once logging exists.
void log_crash_reporting_setup(const CrashReporting& reporting);

}  // namespace tessorim
