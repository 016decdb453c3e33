// The vexator status of a tool's document for this process's caller.
#pragma once

#include "cli/frame/caller_identity.hpp"
#include "plugins/helpers/vexctl_status.hpp"

namespace tessorim::cli {

// tessorim::vexctl_list with the real runner, asking "vexctl list" only
// when `caller` is root in the host's initial user namespace. Never fails.
VexctlStatus vexctl_list(const Caller& caller);

}  // namespace tessorim::cli
