/*
 * Brings the burst watcher up and hands control to its endless loop. The order of the steps
 * matters: a silent logger covers the loading of the settings, because the log level of the real
 * logger comes from them. The availability check, real-time scheduling, the watcher's own settings
 * and the container library follow, and last the seams that tie the watcher to the host. Only a
 * start-up that ends early gives an exit status; once the loop runs, a signal ends the process.
 */
#include "cli/burstwatcher/burstwatcher_main.hpp"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "cli/burstwatcher/watcher.hpp"
#include "cli/burstwatcher/watcher_config.hpp"
#include "cli/frame/tool_cli.hpp"
#include "core/bursting/bursting_available.hpp"
#include "core/config.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/texts/os_error.hpp"
#include "core/zelapi.hpp"

namespace tessorim::burstwatcher {

void init_watcher_logging(std::string_view level_text) {
  LogFilter filter = LogFilter::from_env_or(level_text);
  auto fd = open_log_file(paths::host_path(paths::kBurstwatcherLog));
  std::shared_ptr<LogSink> sink = fd.ok() ? std::make_shared<FdLogSink>(fd.value(), false, true)
                                          : std::make_shared<FdLogSink>(STDERR_FILENO, false);
  install_logger(std::move(filter), {std::move(sink)});
}

void set_realtime_priority() {
  // The kernel is asked for the lower bound because the range differs between platforms; on Linux
  // it is 1 for SCHED_RR. A negative answer means the call failed.
  const int priority = ::sched_get_priority_min(SCHED_RR);
  if (priority < 0) {
    log_warn(kWatcherLogTarget, "sched_get_priority_min(SCHED_RR) failed, skipping RT scheduling");
    return;
  }
  sched_param param{};
  param.sched_priority = priority;
  // Pid 0 stands for the calling thread. The kernel may refuse for lack of privilege, and the
  // watcher works without the priority, so a refusal is only a debug line.
  if (::sched_setscheduler(0, SCHED_RR, &param) != 0) {
    log_debug(kWatcherLogTarget, "Could not set real-time scheduling (SCHED_RR): " + os_error_text(errno) +
                                     "; continuing with normal priority");
    return;
  }
  log_debug(kWatcherLogTarget, "Real-time scheduling set with priority " + std::to_string(priority));
}

int burstwatcher_main(int argc, const char* const* argv) {
  cli::restore_default_sigpipe();
  CLI::App app(
      "Sets bursting containers back to their normal limits while the server's load is critical. It takes no "
      "arguments and runs in the foreground until a signal ends it.",
      "tessorim-burstwatcher");
  if (auto status = cli::parse_tool_cli(app, argc, argv, std::cout, std::cerr)) return *status;

  // No logger exists yet: whatever the settings loader says is dropped,
  // not left to the default standard-error destination.
  install_logger(LogFilter(LogLevel::Error), {});
  auto loaded = load_config();
  // Settings that could not be loaded still lead to a working logger, at level info.
  init_watcher_logging(loaded.ok() ? loaded.value().log_level : std::string("info"));

  if (!bursting_available(paths::kBurstableFlag)) {
    log_info(kWatcherLogTarget, "Bursting Limits feature is not supported in current environment");
    return kExitNotAvailable;
  }
  // Placed after the availability check, so a run that ends with 74 never changes its scheduling.
  set_realtime_priority();
  const BurstWatcherConfig config = read_watcher_config();

  std::shared_ptr<ZelApi> api = load_zel_api();
  if (!api) {
    log_error(kWatcherLogTarget,
              "burstwatcher fatal error: Failed to initialize libzel \u2014 ZEL kernel module not available");
    return kExitFatal;
  }

  WatcherSeams seams;
  seams.clock = &real_clock();
  seams.read_list = read_host_zel_list;
  // The lambda holds its own shared_ptr, so the library object lives as long as the watcher can
  // call restore.
  seams.restore = [api](uint32_t id, const ZelLimits& limits) { return zel_api_set_limits(*api, id, limits); };
  seams.normal_limits_path = paths::host_path(paths::kNormalLimits);
  BurstWatcher watcher(config, std::make_unique<ProcStatSource>(), std::move(seams));

  log_info(kWatcherLogTarget, std::string("burstwatcher started, enabled=") +
                                  (config.bursting_enabled ? "true" : "false"));
  watcher.run();
}

}  // namespace tessorim::burstwatcher
