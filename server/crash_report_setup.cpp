/*
 * Builds the crash-report client from the configuration and hands it back with a flag that tells
 * whether the environment is a testing one. Logging the result is a separate step that reads only
 * this flag, so the client can be set up before logging exists.
 */
#include "server/crash_report_setup.hpp"

#include <cctype>
#include <string_view>

#include "core/log.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_server::sentry_reporting";

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

CrashReporting setup_crash_reporting(const Config& config, const PanelNameProvider& panel_name) {
  CrashReporting reporting;
  reporting.testing_env = equals_ignore_ascii_case(config.env, "testing");

  CrashReportOptions options;
  // In a testing environment the configured DSN is never copied into the options.
  if (!reporting.testing_env) {
    auto it = config.raw.find(kSentryDsnKey);
    if (it != config.raw.end()) options.dsn = it->second;
  }
  options.release = short_version(read_package_version());
  options.environment = config.env;
  reporting.client = std::make_shared<CrashReportClient>(options);
  // Installed before the check below, so an inactive client gets the handler too.
  reporting.client->install_fatal_error_handler();

  if (reporting.testing_env || !reporting.client->active()) return reporting;
  error_report_tags(*reporting.client, config.server_id, options.release, panel_name);
  return reporting;
}

void log_crash_reporting_setup(const CrashReporting& reporting) {
  if (reporting.testing_env) {
    log_debug(kTarget, "Sentry reporting disabled (env=testing)");
  } else {
    log_info(kTarget, "Sentry reporting initialized");
  }
}

}  // namespace tessorim
