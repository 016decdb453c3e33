// Whether the collecting daemon runs (the frame's answer), and the names
// of the host's regular users, for the top viewer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/frame/daemon_state.hpp"

namespace tessorim::top {

using cli::daemon_running;
using cli::DaemonState;

// uid -> name of the host's regular users; the first name listed for a
// uid wins.
using RegularUserNames = std::unordered_map<uint32_t, std::string>;
RegularUserNames regular_user_names();
// The same map built from a list of (uid, name) in database order.
RegularUserNames regular_user_names_from(const std::vector<std::pair<uint32_t, std::string>>& users);

}  // namespace tessorim::top
