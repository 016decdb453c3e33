// The burst watcher's start-up: its logger, real-time scheduling, the
// availability and library checks, then the watch loop.
#pragma once

#include <string_view>

namespace tessorim::burstwatcher {

inline constexpr int kExitNotAvailable = 74;
inline constexpr int kExitFatal = 1;

// Installs the process-wide logger: the level text (or a valid
// TESSORIM_LOG filter) decides the level; lines go, without colour, to
// the watcher's log file (mode 0600, never through a symbolic link), or
// to standard error when it cannot be opened.
void init_watcher_logging(std::string_view level_text);

// Asks for SCHED_RR at its lowest priority; logs the outcome, never fails.
void set_realtime_priority();

// The whole program: takes no arguments but --help (0 after the help
// text; anything else is a usage error, 2). Returns the exit status of a
// start-up failure (74 when bursting is not available, 1 when the
// container library cannot be loaded) and otherwise never returns.
int burstwatcher_main(int argc, const char* const* argv);

}  // namespace tessorim::burstwatcher
