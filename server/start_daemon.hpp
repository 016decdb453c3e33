// The `start` sub-command: the whole life of the daemon, from loading the
// settings through detaching, logging, the database and the pipeline to
// the tick loop and the orderly shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compat/proc_zel.hpp"
#include "core/config.hpp"
#include "core/plugin.hpp"
#include "plugins/bridge/external_plugins.hpp"
#include "plugins/builtin_table.hpp"
#include "server/daemon_cli.hpp"
#include "server/daemon_error.hpp"
#include "server/db_startup.hpp"

namespace tessorim {

// The pieces of start-up that come from other subsystems, bound by
// default_start_hooks(); tests replace single ones.
struct StartHooks {
  // The built-ins: their settings readers run right after the settings
  // load, their start checks before the pipeline is built, and their
  // factories build it.
  std::span<const BuiltinPluginEntry> builtins = builtin_plugin_table();
  // The external plugins of the plugins directory, hosted by the plugin
  // runner, which stores its pid in the cell. Never fails.
  std::function<ExternalPlugins(const Config&, std::atomic<int32_t>&)> external_plugins;
  // The control panel's name for the crash-report tags.
  std::function<std::string()> panel_name;
  DbStartupOps db;
};

StartHooks default_start_hooks();

// The message of the kernel-list check, or none when the list is of a
// version the daemon supports (5 and above).
std::optional<std::string> kernel_list_problem(const Result<ProcZelReading>& reading);

// The plugin settings directory: TESSORIM_PLUGIN_CONFIG_DIR when set and
// valid UTF-8 (even empty), else the host's /etc/sysconfig/tessorim.config.
std::string plugin_settings_dir();

// The orderly stop after the tick loop: every plugin's shutdown once, in
// pipeline order (a failure is logged and the rest still run), then
// `close_db`, then the PID file's removal (a failure is only a warning),
// then "tessorim-server stopped".
void shut_down_daemon(std::vector<std::unique_ptr<Plugin>>& pipeline, const std::function<void()>& close_db,
                      const std::filesystem::path& pid_path);

// Runs the daemon. Returns in the launching process of a detaching start
// once the daemon reported its start-up outcome, and in the daemon after
// its shutdown. A failed kernel-list check returns an already reported error.
DaemonStatus start_daemon(const Cli& cli);
DaemonStatus start_daemon(const Cli& cli, const StartHooks& hooks);

}  // namespace tessorim
