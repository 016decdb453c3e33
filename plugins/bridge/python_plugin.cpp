#include "plugins/bridge/python_plugin.hpp"

#include <chrono>

namespace tessorim {

RequestTimeout plugin_timeout_of(const PluginDescriptor& descriptor) {
  if (!descriptor.timeout) return RequestTimeout::seconds(30);
  if (*descriptor.timeout == 0) return RequestTimeout::seconds(1);
  return RequestTimeout::seconds(*descriptor.timeout);
}

PythonPlugin::PythonPlugin(PythonPluginSetup setup, std::shared_ptr<SharedPluginRunner> runner, Clock& clock)
    : setup_(std::move(setup)), runner_(std::move(runner)), clock_(&clock) {}

Status PythonPlugin::ensure_plugin_initialized(PluginRunner& runner) {
  if (init_generation_ == runner.generation()) return {};
  const uint64_t generation = runner.generation();
  Status done = init_plugin(runner, setup_.class_name, setup_.plugin_config, setup_.db_url, setup_.is_user_plugin);
  if (done.ok()) init_generation_ = generation;
  return done;
}

Status PythonPlugin::execute(ZelData& data) {
  // Taken before the lock, so a wait for it does not move the start.
  const auto since_epoch = clock_->system_now().time_since_epoch();
  const double now =
      since_epoch.count() < 0 ? 0.0 : std::chrono::duration<double>(since_epoch).count();

  return runner_->with_runner([&](PluginRunner& runner) -> Status {
    if (runner.needs_respawn()) {
      Status respawned = runner.respawn();
      if (!respawned.ok()) return respawned;
    }
    Status init = ensure_plugin_initialized(runner);
    if (!init.ok()) return init;
    Status run = execute_plugin(runner, setup_.class_name, data, setup_.timeout, now);
    if (run.ok() || run.error().kind() != ErrorKind::Plugin || run.error().text() != "not initialized") return run;

    // The runner lost the class (a runner of its own restarted it, say):
    // initialise once more and retry once, whatever that gives.
    init_generation_ = 0;
    init = ensure_plugin_initialized(runner);
    if (!init.ok()) return init;
    return execute_plugin(runner, setup_.class_name, data, setup_.timeout, now);
  });
}

}  // namespace tessorim
