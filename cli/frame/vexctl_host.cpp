/*
 * Hands the shared vexctl_list a callback that asks the caller's is_host_root.
 */
#include "cli/frame/vexctl_host.hpp"

namespace tessorim::cli {

VexctlStatus vexctl_list(const Caller& caller) {
  return tessorim::vexctl_list([&caller] { return caller.is_host_root(); });
}

}  // namespace tessorim::cli
