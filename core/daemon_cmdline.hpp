// Telling the collecting daemon's process from any other by its command
// line, for the stop command and for tools that ask whether it runs.
#pragma once

#include <string_view>

namespace tessorim {

// The daemon's program name, the base name of its first argument.
inline constexpr const char* kDaemonProgram = "tessorim-server";

// True when a raw /proc/<pid>/cmdline names tessorim-server as its
// program: the base name of its first argument.
bool is_daemon_cmdline(std::string_view raw_cmdline);

}  // namespace tessorim
