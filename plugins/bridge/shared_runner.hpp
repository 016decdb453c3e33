// The one plugin runner of the daemon behind its mutex, shared by
// reference counting between pipeline construction and every external
// plugin. When the last holder lets go the runner is shut down.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/error.hpp"
#include "plugins/bridge/plugin_runner.hpp"

namespace tessorim {

class SharedPluginRunner {
 public:
  explicit SharedPluginRunner(std::unique_ptr<PluginRunner> runner) : runner_(std::move(runner)) {}
  // Shuts the runner down unless that already happened.
  ~SharedPluginRunner();
  SharedPluginRunner(const SharedPluginRunner&) = delete;
  SharedPluginRunner& operator=(const SharedPluginRunner&) = delete;

  // Runs `body` with the mutex held. An exception escaping `body` breaks
  // the lock for good: that call and every later one fail with
  // CoreError::Config "plugin runner mutex poisoned".
  Status with_runner(const std::function<Status(PluginRunner&)>& body);

  // Shuts the runner down now (final); later requests are not respawned.
  void shutdown();
  // The current child's pid, read under the mutex; 0 when none runs.
  int32_t child_pid();

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  std::unique_ptr<PluginRunner> runner_;
};

}  // namespace tessorim
