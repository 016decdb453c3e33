#include "server/start_daemon.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "core/clock.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"
#include "plugins/helpers/cpapi_client.hpp"
#include "plugins/notifier/notifier_cfg_file.hpp"
#include "plugins/snapshots/litespeed_account.hpp"
#include "server/crash_report_setup.hpp"
#include "server/detach.hpp"
#include "server/log_setup.hpp"
#include "server/pipeline_builder.hpp"
#include "server/schema_recovery.hpp"
#include "server/signals.hpp"
#include "server/tick_loop.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_server";
constexpr const char* kPluginConfigDirEnv = "TESSORIM_PLUGIN_CONFIG_DIR";

// Releases the crash-report client last, on every way out of the run:
// pending reports are sent, waiting at most two seconds.
struct CrashReportGuard {
  std::shared_ptr<CrashReportClient> client;
  ~CrashReportGuard() {
    if (client) client->close();
  }
};

}  // namespace

StartHooks default_start_hooks() {
  StartHooks hooks;
  hooks.notifier_settings = [](const std::string& dir) { return load_stats_notifier_config(dir); };
  hooks.external_plugins = [](const Config& config, std::atomic<int32_t>& runner_pid) {
    return discover_external_plugins(config, runner_pid);
  };
  hooks.panel_name = [] { return get_panel_name(); };
  hooks.db = default_db_startup_ops();
  hooks.random_source_problem = []() -> std::optional<std::string> {
    auto drawn = generate_status_password();
    if (drawn.ok()) return std::nullopt;
    return drawn.error();
  };
  return hooks;
}

std::optional<std::string> kernel_list_problem(const Result<ProcZelReading>& reading) {
  if (reading.ok()) {
    if (reading->version <= 4) return "ZEL version " + std::to_string(reading->version) + " <= 4; please update";
    return std::nullopt;
  }
  const CoreError& err = reading.error();
  if (err.kind() == ErrorKind::Io && err.cause() != nullptr && err.cause()->code() == ENOENT)
    return std::string("/proc/zel/list not present (ZEL kernel module not loaded)");
  return "cannot read /proc/zel/list (" + err.display() + ")";
}

std::string plugin_settings_dir() {
  const char* value = std::getenv(kPluginConfigDirEnv);
  if (value != nullptr && is_valid_utf8(value)) return value;
  return paths::host_path(paths::kPluginConfigDir).string();
}

void merge_notifier_settings(Config& config, const StartHooks& hooks, const std::string& dir) {
  if (!hooks.notifier_settings) return;
  for (auto& [key, value] : hooks.notifier_settings(dir)) config.raw[key] = value;
}

void shut_down_daemon(std::vector<std::unique_ptr<Plugin>>& pipeline, const std::function<void()>& close_db,
                      const std::filesystem::path& pid_path) {
  log_info(kTarget, "Shutting down plugins");
  for (auto& plugin : pipeline) {
    Status done = plugin->shutdown();
    if (!done.ok()) {
      log_error(kTarget, "Plugin shutdown error",
                {{"plugin", LogValue(std::string(plugin->name()))}, {"error", log_display(done.error().display())}});
    }
  }
  if (close_db) close_db();
  if (::unlink(pid_path.c_str()) != 0) {
    log_warn(kTarget, "Failed to remove PID file on shutdown",
             {{"pidfile", log_display(pid_path.string())}, {"error", log_display(os_error_text(errno))}});
  }
  log_info(kTarget, "tessorim-server stopped");
}

DaemonStatus start_daemon(const Cli& cli) { return start_daemon(cli, default_start_hooks()); }

DaemonStatus start_daemon(const Cli& cli, const StartHooks& hooks) {
  // 1. Settings.
  auto loaded = load_config_checked();
  if (!loaded.ok()) return DaemonError::with_cause("Failed to load config from /etc/sysconfig/tessorim2", loaded.error());
  Config config = std::move(*loaded);

  // 2-3. The plugin settings directory and the notifier's settings.
  const std::string settings_dir = plugin_settings_dir();
  merge_notifier_settings(config, hooks, settings_dir);

  // 4. Nothing to collect without a supported kernel list; said on the
  // terminal, before detaching.
  if (auto problem = kernel_list_problem(read_proc_zel_list())) {
    std::cerr << "tessorim-server: " << *problem << "; nothing to collect \u2014 exiting." << std::endl;
    return DaemonError::already_reported(*problem);
  }

  // 5. Detach, or stay in the foreground; either way the PID file is locked.
  const std::filesystem::path pid_path = resolve_pid_file_path(cli.pidfile);
  const bool foreground = cli.nodaemon || cli.singleprocess;
  PidFile pid_file;
  ReadinessChannel readiness;
  if (foreground) {
    auto taken = foreground_pid_file(pid_path);
    if (!taken.ok()) return std::move(taken).error();
    pid_file = std::move(*taken);
  } else {
    auto detached = detach_with_pid_file(pid_path);
    if (!detached.ok()) return std::move(detached).error();
    if (!detached->is_daemon) {
      if (detached->launch_error) return std::move(*detached->launch_error);
      return {};
    }
    pid_file = std::move(detached->pid_file);
    readiness = std::move(detached->readiness);
  }
  // From here on a failure is also handed to a waiting launcher.
  auto fail = [&readiness](DaemonError error) -> DaemonStatus {
    readiness.failed(error);
    return error;
  };

  // 6-7. Crash reporting, then logging with the crash-report bridge.
  CrashReportGuard guard;
  CrashReporting reporting = setup_crash_reporting(config, hooks.panel_name);
  guard.client = reporting.client;
  setup_logging(config, cli.nodaemon, std::make_shared<CrashReportSink>(reporting.client));

  // 8. The two start-up lines, then the events of the steps that ran
  // before logging existed, so they are recorded too.
  const uint64_t interval = config.interval == 0 ? 5 : config.interval;
  log_info(kTarget, "tessorim-server starting", {{"version", LogValue(kDaemonVersion)}});
  log_info(kTarget, "loaded configuration=" + describe_effective_config(config) +
                        ", interval:" + std::to_string(interval));
  if (!foreground) log_info(kTarget, "Daemonized", {{"pid", static_cast<int64_t>(::getpid())}});
  log_crash_reporting_setup(reporting);

  // 9-10. Signals and priority.
  auto signals = install_signal_handlers();
  if (!signals.ok()) return fail(std::move(signals).error());
  lower_priority();

  // 11-12. The database (plain blocking calls; no separate runtime).
  auto pool = start_database(config, hooks.db);
  if (!pool.ok()) return fail(std::move(pool).error());

  // 13. The pipeline; the snapshot saver's status account needs random bytes.
  if (hooks.random_source_problem) {
    if (auto problem = hooks.random_source_problem())
      return fail(DaemonError("Failed to create the snapshot saver", {*problem}));
  }
  std::atomic<int32_t>& runner_pid = *signals->runner_pid;
  const std::vector<std::string> names = cli.plugins.value_or(std::vector<std::string>{});
  std::weak_ptr<SharedPluginRunner> runner;
  ExternalPluginSource external;
  if (hooks.external_plugins) {
    external = [&] {
      ExternalPlugins found = hooks.external_plugins(config, runner_pid);
      runner = found.runner;
      return std::move(found.plugins);
    };
  }
  PluginList pipeline =
      build_plugin_pipeline(BuiltinContext{config, &*pool, reporting.client.get()}, names, external);
  log_info(kTarget, "Plugin pipeline built",
           {{"count", static_cast<uint64_t>(pipeline.size())}, {"explicit_plugins", !names.empty()}});

  // The daemon is up: a waiting launcher may now exit with success.
  readiness.ready();

  // 14. The tick loop, until SIGTERM or SIGINT.
  SchemaRecovery recovery(
      [&] { return hooks.db.create_missing_tables ? hooks.db.create_missing_tables(*pool) : Status{}; },
      [&] { return hooks.db.run_migrations ? hooks.db.run_migrations(*pool) : Status{}; });
  run_event_loop(pipeline, interval, *signals->shutdown, TickLoopServices{real_clock(), *reporting.client, recovery});

  // 15-18. Plugins, the runner, the database, the PID file, last line.
  shut_down_daemon(
      pipeline,
      [&] {
        // The runner goes with the last plugin that used it; stop it now so
        // it never outlives the database it may be writing to.
        shutdown_external_runner(runner);
        close_database(*pool);
      },
      pid_path);

  // 19. Release in order: pipeline, database; the crash-report guard last.
  pipeline.clear();
  return {};
}

}  // namespace tessorim
