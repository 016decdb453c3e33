/*
 * Decides whether a tool may send crash reports and, if so, builds and tags the client that sends
 * them. The Config overload only picks out settings and hands them to the main one. The result
 * either owns a client or holds none, and its methods hide that difference from the caller.
 */
#include "cli/frame/error_reporting.hpp"


#include <cctype>
#include <string>

#include "core/crash_report/crash_report.hpp"
#include "core/host_identity.hpp"

namespace tessorim::cli {

namespace {

bool is_testing_env(std::string_view env) {
  constexpr std::string_view kTesting = "testing";
  // Equal lengths keep kTesting[i] in range and rule out prefixes: "Testing" matches, "testing2"
  // does not.
  if (env.size() != kTesting.size()) return false;
  for (size_t i = 0; i < env.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(env[i])) != kTesting[i]) return false;
  return true;
}

}  // namespace

ErrorReporting::ErrorReporting(std::shared_ptr<CrashReportClient> client) : client_(std::move(client)) {}
ErrorReporting::~ErrorReporting() = default;
// Declaring the moves removes copying; a moved-from object has a null client_, so its active() is
// false.
ErrorReporting::ErrorReporting(ErrorReporting&&) noexcept = default;
ErrorReporting& ErrorReporting::operator=(ErrorReporting&&) noexcept = default;

bool ErrorReporting::active() const { return client_ && client_->active(); }

ReportScope& ErrorReporting::scope() {
  // Without a client the reference points into this object, so it must not be used after the
  // object is moved or destroyed.
  if (client_) return *client_;
  return inactive_;
}

ErrorReporting init_error_reporting(const Caller& caller, std::string_view env, std::string_view server_id,
                                    std::string_view dsn) {
  if (caller.uid != 0 || !caller.initial_userns || is_testing_env(env)) return ErrorReporting();
  CrashReportOptions options;
  options.dsn = std::string(dsn);
  options.release = short_version(read_package_version());
  options.environment = std::string(env);
  auto client = std::make_shared<CrashReportClient>(options);
  // An inactive client is dropped here, before the fatal error handler is installed or a tag is
  // set.
  if (!client->active()) return ErrorReporting();
  client->install_fatal_error_handler();
  client->set_tag("server_id", std::string(server_id));
  client->set_tag("package_version", options.release);
  if (auto system_id = read_system_id()) client->set_tag("system_id", *system_id);
  return ErrorReporting(std::move(client));
}

ErrorReporting init_error_reporting(const Caller& caller, const Config& config) {
  auto it = config.raw.find(kSentryDsnKey);
  return init_error_reporting(caller, config.env, config.server_id, it == config.raw.end() ? "" : it->second);
}

}  // namespace tessorim::cli
