// A tool's crash reporting: the daemon's crash-report client, switched on
// only for root in the host's initial user namespace outside env=testing.
#pragma once

#include <memory>
#include <string_view>

#include "cli/frame/caller_identity.hpp"
#include "core/config.hpp"
#include "core/report_scope.hpp"

namespace tessorim {
class CrashReportClient;
}

namespace tessorim::cli {

// Keeps crash reporting on until it is dropped (pending reports are sent
// then, within the client's shutdown time-out).
class ErrorReporting {
 public:
  ErrorReporting() = default;
  explicit ErrorReporting(std::shared_ptr<CrashReportClient> client);
  ~ErrorReporting();
  ErrorReporting(ErrorReporting&&) noexcept;
  ErrorReporting& operator=(ErrorReporting&&) noexcept;

  // True when reports are sent (a client with a valid address).
  bool active() const;
  // The scope reports are captured in; an inactive one does nothing.
  ReportScope& scope();

 private:
  std::shared_ptr<CrashReportClient> client_;
  InactiveReportScope inactive_;
};

// Off (an inactive ErrorReporting) when the caller's real uid is not 0,
// when it is outside the initial user namespace, or when `env` is
// "testing" in any case, tested in that order. Otherwise the client sends
// to `dsn` with the environment and the server_id tag. Never fails.
ErrorReporting init_error_reporting(const Caller& caller, std::string_view env, std::string_view server_id,
                                    std::string_view dsn);
// The same for `caller` and the settings' env, server_id and crash-report
// address (`sentry_dsn`).
ErrorReporting init_error_reporting(const Caller& caller, const Config& config);

}  // namespace tessorim::cli
