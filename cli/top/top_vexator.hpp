// The vexator state as the top viewer reports it: the control tool is
// asked only for root in the host's initial user namespace; any other
// caller sees "enabled" whenever the tool is installed.
#pragma once

#include "cli/caller_identity.hpp"
#include "plugins/helpers/helper_runner.hpp"
#include "plugins/helpers/vexctl_status.hpp"

namespace tessorim::top {

VexctlStatus top_vexctl_status(const cli::Caller& caller, HelperRunner& runner = real_helper_runner());
// The same for this process's caller.
VexctlStatus top_vexctl_status();

}  // namespace tessorim::top
