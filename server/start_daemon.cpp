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
  hooks.external_plugins = [](const Config& config, std::atomic<int32_t>& runner_pid) {
    return discover_external_plugins(config, runner_pid);
  };
  hooks.panel_name = [] { return get_panel_name(); };
  hooks.db = default_db_startup_ops();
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

namespace {

// Steps 1-3: the settings file, then what each built-in reads from the
// plugin settings directory.
Result<Config, DaemonError> load_start_settings(const StartHooks& hooks) {
  auto loaded = load_config_checked();
  if (!loaded.ok()) return DaemonError::with_cause("Failed to load config from /etc/sysconfig/tessorim2", loaded.error());
  Config config = std::move(*loaded);
  merge_builtin_settings(config, hooks.builtins, plugin_settings_dir());
  return config;
}

// The daemon's side of step 5: the locked PID file and, when detached,
// the channel to the waiting launcher.
struct DaemonSide {
  PidFile pid_file;
  ReadinessChannel readiness;
};

// Step 5: detach, or stay in the foreground; either way the PID file is
// locked. None in the launching process once the daemon reported success.
Result<std::optional<DaemonSide>, DaemonError> take_pid_file(const std::filesystem::path& pid_path, bool foreground) {
  if (foreground) {
    auto taken = foreground_pid_file(pid_path);
    if (!taken.ok()) return std::move(taken).error();
    return std::optional<DaemonSide>(DaemonSide{std::move(*taken), ReadinessChannel()});
  }
  auto detached = detach_with_pid_file(pid_path);
  if (!detached.ok()) return std::move(detached).error();
  if (!detached->is_daemon) {
    if (detached->launch_error) return std::move(*detached->launch_error);
    return std::optional<DaemonSide>();
  }
  return std::optional<DaemonSide>(DaemonSide{std::move(detached->pid_file), std::move(detached->readiness)});
}

// Steps 6-8: crash reporting, then logging with the crash-report bridge,
// then the two start-up lines and the events of the steps that ran before
// logging existed, so they are recorded too.
CrashReporting start_logging(const Config& config, const Cli& cli, const StartHooks& hooks, bool foreground,
                             uint64_t interval) {
  CrashReporting reporting = setup_crash_reporting(config, hooks.panel_name);
  setup_logging(config, cli.nodaemon, std::make_shared<CrashReportSink>(reporting.client));
  log_info(kTarget, "tessorim-server starting", {{"version", LogValue(kDaemonVersion)}});
  log_info(kTarget, "loaded configuration=" + describe_effective_config(config) +
                        ", interval:" + std::to_string(interval));
  if (!foreground) log_info(kTarget, "Daemonized", {{"pid", static_cast<int64_t>(::getpid())}});
  log_crash_reporting_setup(reporting);
  return reporting;
}

// The built pipeline and the external plugins' runner, if one started.
struct DaemonPipeline {
  PluginList plugins;
  std::weak_ptr<SharedPluginRunner> runner;
};

// Step 13: the built-ins' start checks, then the pipeline. Fails with the
// first check's problem.
Result<DaemonPipeline, DaemonError> build_daemon_pipeline(const Cli& cli, const StartHooks& hooks,
                                                          const BuiltinContext& context,
                                                          std::atomic<int32_t>& runner_pid) {
  if (auto problem = builtin_start_problem(hooks.builtins))
    return DaemonError(std::move(problem->headline), {std::move(problem->cause)});
  const std::vector<std::string> names = cli.plugins.value_or(std::vector<std::string>{});
  DaemonPipeline built;
  ExternalPluginSource external;
  if (hooks.external_plugins) {
    external = [&] {
      ExternalPlugins found = hooks.external_plugins(context.config, runner_pid);
      built.runner = found.runner;
      return std::move(found.plugins);
    };
  }
  built.plugins = build_plugin_pipeline(context, names, external, hooks.builtins);
  log_info(kTarget, "Plugin pipeline built",
           {{"count", static_cast<uint64_t>(built.plugins.size())}, {"explicit_plugins", !names.empty()}});
  return built;
}

// Steps 14-18: the tick loop until SIGTERM or SIGINT, then the plugins,
// the runner, the database, the PID file and the last line.
void run_until_stopped(DaemonPipeline& pipeline, uint64_t interval, const SignalState& signals,
                       const CrashReporting& reporting, DbPool& pool, const StartHooks& hooks,
                       const std::filesystem::path& pid_path) {
  SchemaRecovery recovery(
      [&] { return hooks.db.create_missing_tables ? hooks.db.create_missing_tables(pool) : Status{}; },
      [&] { return hooks.db.run_migrations ? hooks.db.run_migrations(pool) : Status{}; });
  run_event_loop(pipeline.plugins, interval, *signals.shutdown,
                 TickLoopServices{real_clock(), *reporting.client, recovery});
  shut_down_daemon(
      pipeline.plugins,
      [&] {
        // The runner goes with the last plugin that used it; stop it now so
        // it never outlives the database it may be writing to.
        shutdown_external_runner(pipeline.runner);
        close_database(pool);
      },
      pid_path);
}

}  // namespace

DaemonStatus start_daemon(const Cli& cli, const StartHooks& hooks) {
  auto loaded = load_start_settings(hooks);
  if (!loaded.ok()) return std::move(loaded).error();
  Config config = std::move(*loaded);

  // 4. Nothing to collect without a supported kernel list; said on the
  // terminal, before detaching.
  if (auto problem = kernel_list_problem(read_proc_zel_list())) {
    std::cerr << "tessorim-server: " << *problem << "; nothing to collect \u2014 exiting." << std::endl;
    return DaemonError::already_reported(*problem);
  }

  const std::filesystem::path pid_path = resolve_pid_file_path(cli.pidfile);
  const bool foreground = cli.nodaemon || cli.singleprocess;
  auto side = take_pid_file(pid_path, foreground);
  if (!side.ok()) return std::move(side).error();
  if (!*side) return {};
  // From here on a failure is also handed to a waiting launcher.
  ReadinessChannel& readiness = (*side)->readiness;
  auto fail = [&readiness](DaemonError error) -> DaemonStatus {
    readiness.failed(error);
    return error;
  };

  CrashReportGuard guard;
  const uint64_t interval = config.interval == 0 ? 5 : config.interval;
  CrashReporting reporting = start_logging(config, cli, hooks, foreground, interval);
  guard.client = reporting.client;

  // 9-10. Signals and priority.
  auto signals = install_signal_handlers();
  if (!signals.ok()) return fail(std::move(signals).error());
  lower_priority();

  // 11-12. The database (plain blocking calls; no separate runtime).
  auto pool = start_database(config, hooks.db);
  if (!pool.ok()) return fail(std::move(pool).error());

  auto pipeline =
      build_daemon_pipeline(cli, hooks, BuiltinContext{config, &*pool, reporting.client.get()}, *signals->runner_pid);
  if (!pipeline.ok()) return fail(std::move(pipeline).error());

  // The daemon is up: a waiting launcher may now exit with success.
  readiness.ready();
  run_until_stopped(*pipeline, interval, *signals, reporting, *pool, hooks, pid_path);

  // 19. Release in order: pipeline, database; the crash-report guard last.
  pipeline->plugins.clear();
  return {};
}

}  // namespace tessorim
