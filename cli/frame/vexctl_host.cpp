#include "cli/frame/vexctl_host.hpp"

#include <unistd.h>

#include "cli/frame/caller_identity.hpp"

namespace tessorim::cli {

VexctlStatus vexctl_list() {
  // The namespace is examined only for root, and only once the control
  // tool is known to exist.
  return tessorim::vexctl_list([] { return ::getuid() == 0 && caller_in_initial_userns(); });
}

}  // namespace tessorim::cli
