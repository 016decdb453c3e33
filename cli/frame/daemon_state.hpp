// Whether the collecting daemon runs, from its PID file: the top viewer
// shows it, and the server-ID change refuses to run beside it.
#pragma once

#include <filesystem>

namespace tessorim::cli {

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

}  // namespace tessorim::cli
