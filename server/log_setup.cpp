/*
 * Collects the log destinations in a list and installs them together with the filter in a single
 * call, telling the caller which ones are in use.
 */
#include "server/log_setup.hpp"

#include <unistd.h>

#include <vector>

#include "core/host_paths.hpp"

namespace tessorim {

LogSetupResult setup_logging(const Config& config, bool nodaemon, std::shared_ptr<LogSink> bridge) {
  return setup_logging(config, nodaemon, std::move(bridge), paths::host_path(paths::kDaemonLog));
}

LogSetupResult setup_logging(const Config& config, bool nodaemon, std::shared_ptr<LogSink> bridge,
                             const std::filesystem::path& log_path) {
  LogFilter filter = LogFilter::from_env_or(config.log_level);
  std::vector<std::shared_ptr<LogSink>> sinks;
  LogSetupResult result;

  auto fd = open_log_file(log_path);
  if (fd.ok()) {
    sinks.push_back(std::make_shared<FdLogSink>(*fd, false, true));
    result.file_opened = true;
  }
  // A log file that fails to open is not passed on as an error; standard error takes its place, so
  // the logger has at least one destination.
  if (!result.file_opened || nodaemon) {
    sinks.push_back(std::make_shared<FdLogSink>(STDERR_FILENO, nodaemon));
    result.to_stderr = true;
  }
  if (bridge) sinks.push_back(std::move(bridge));
  install_logger(std::move(filter), std::move(sinks));
  return result;
}

}  // namespace tessorim
