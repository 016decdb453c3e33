/*
 * Serializes access to one plugin runner. Its operations take the same non-recursive mutex, so a
 * body passed to with_runner must not call back into this object.
 */
#include "plugins/bridge/shared_runner.hpp"

#include <exception>

namespace tessorim {

SharedPluginRunner::~SharedPluginRunner() { shutdown(); }

Status SharedPluginRunner::with_runner(const std::function<Status(PluginRunner&)>& body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (poisoned_ || !runner_) return CoreError::config("plugin runner mutex poisoned");
  try {
    return body(*runner_);
  } catch (const std::exception&) {
    poisoned_ = true;
  } catch (...) {
    poisoned_ = true;
  }
  return CoreError::config("plugin runner mutex poisoned");
}

// Does not look at the poisoned flag, so the child can still be ended after a body has thrown.
void SharedPluginRunner::shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  if (runner_) runner_->shutdown();
}

int32_t SharedPluginRunner::child_pid() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!runner_ || runner_->is_shut_down()) return 0;
  return runner_->child_pid();
}

}  // namespace tessorim
