// Finding the external plugins of the plugins directory: the directory
// and file trust checks, starting the plugin runner when a trusted ".py"
// file exists, listing its classes and building one PythonPlugin per
// trusted class. The pipeline builder merges the result by order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/plugin.hpp"
#include "plugins/bridge/plugin_runner.hpp"
#include "plugins/bridge/shared_runner.hpp"

namespace tessorim {

struct ExternalPluginOptions {
  // The runner script and waits (defaults: the host's script, production waits).
  RunnerOptions runner;
  // The clock of the plugins' run start times; null means the real clock.
  Clock* clock = nullptr;
};

struct ExternalPlugins {
  // One PythonPlugin per trusted listed class, in listing order.
  std::vector<std::unique_ptr<Plugin>> plugins;
  // The runner, while any plugin holds it; empty when none was started.
  // It is not a hold: the runner stops when the last plugin is released.
  std::weak_ptr<SharedPluginRunner> runner;
};

// Looks for external plugins in config.plugins_dir (resolved on the host).
// Never fails: every problem is logged under `tessorim_server` and leaves
// fewer (or no) plugins. `runner_pid` receives the runner's pid for the
// signal handlers and must outlive the plugins.
ExternalPlugins discover_external_plugins(const Config& config, RunnerPidCell& runner_pid,
                                          const ExternalPluginOptions& options = {});

// Shuts the runner down now when it still exists (the daemon's stop may
// call it before the pipeline is released). Safe to call repeatedly.
void shutdown_external_runner(const std::weak_ptr<SharedPluginRunner>& runner);

}  // namespace tessorim
