// The vexator status of a tool's document for this process's caller.
#pragma once

#include "plugins/helpers/vexctl_status.hpp"

namespace tessorim::cli {

// tessorim::vexctl_list with the real runner, asking "vexctl list" only
// for root in the host's initial user namespace. Never fails.
VexctlStatus vexctl_list();

}  // namespace tessorim::cli
