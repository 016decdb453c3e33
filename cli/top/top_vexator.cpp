/*
 * Binds the vexator status query to a caller, passing its host-root check as a callback.
 */
#include "cli/top/top_vexator.hpp"

namespace tessorim::top {

VexctlStatus top_vexctl_status(const cli::Caller& caller, HelperRunner& runner) {
  return vexctl_list([&caller] { return caller.is_host_root(); }, runner);
}

VexctlStatus top_vexctl_status() { return top_vexctl_status(cli::current_caller()); }

}  // namespace tessorim::top
