// One external plugin class as a member of the daemon's pipeline: each
// run makes sure the class is initialised in the current runner process,
// sends the cycle record and reads back what the plugin changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/plugin.hpp"
#include "plugins/bridge/runner_protocol.hpp"
#include "plugins/bridge/shared_runner.hpp"

namespace tessorim {

// The order of a descriptor without one: after every other plugin.
inline constexpr uint32_t kUnorderedPluginOrder = 4294967295u;

// The execute time-out of a descriptor: 30 s without one, 1 s for 0.
RequestTimeout plugin_timeout_of(const PluginDescriptor& descriptor);

// What a PythonPlugin is built from.
struct PythonPluginSetup {
  std::string class_name;
  uint32_t order = kUnorderedPluginOrder;
  std::optional<uint64_t> period;
  RequestTimeout timeout = RequestTimeout::seconds(30);
  nlohmann::json plugin_config = nlohmann::json::object();
  std::optional<std::string> db_url;
  bool is_user_plugin = true;
};

class PythonPlugin : public Plugin {
 public:
  // `clock` gives the run's start time and must outlive the plugin.
  PythonPlugin(PythonPluginSetup setup, std::shared_ptr<SharedPluginRunner> runner, Clock& clock = real_clock());

  std::string_view name() const override { return setup_.class_name; }
  uint32_t order() const override { return setup_.order; }
  // One run; see the file comment. Errors: PluginTimeout, DbSchemaFailure,
  // Plugin (refused init or execute) and Config (runner unreachable).
  Status execute(ZelData& data) override;
  std::optional<uint64_t> period() const override { return setup_.period; }
  bool is_enabled() const override { return true; }
  // Does nothing: the runner stops when its last holder lets go.
  Status shutdown() override { return {}; }

  // The runner generation the class was last initialised in (0: never).
  uint64_t init_generation() const { return init_generation_; }
  RequestTimeout timeout() const { return setup_.timeout; }

 private:
  Status ensure_plugin_initialized(PluginRunner& runner);

  PythonPluginSetup setup_;
  std::shared_ptr<SharedPluginRunner> runner_;
  Clock* clock_;
  uint64_t init_generation_ = 0;
};

}  // namespace tessorim
