// Whether the collecting daemon runs, from its PID file, and the names of
// the host's regular users, for the top viewer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessorim::top {

enum class DaemonState { Running, Stopped, Dead };

// Never fails. A file that cannot be read (missing, refused, not UTF-8)
// is Stopped; a text that is not a positive signed 32-bit number (white
// space around it allowed), or a process that does not exist, is Dead. A
// live process counts as Running only when its command line names
// tessorim-server (a reused PID held by another program is Dead); one
// whose command line cannot be read (hidden, another user's) is Running.
// `proc_root` is where <pid>/cmdline is read.
DaemonState daemon_running(const std::filesystem::path& pid_file,
                           const std::filesystem::path& proc_root = "/proc");

// uid -> name of the host's regular users; the first name listed for a
// uid wins.
using RegularUserNames = std::unordered_map<uint32_t, std::string>;
RegularUserNames regular_user_names();
// The same map built from a list of (uid, name) in database order.
RegularUserNames regular_user_names_from(const std::vector<std::pair<uint32_t, std::string>>& users);

}  // namespace tessorim::top
