// The entry of tessorim-server: parse the command line, run start, stop or
// restart, and turn the outcome into the exit status (0, 1, or 2 for a
// command-line error).
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

#include "server/daemon_cli.hpp"
#include "server/daemon_error.hpp"

namespace tessorim {

// The sub-commands and the restart pause; tests replace them.
struct DaemonCommands {
  std::function<DaemonStatus(const Cli&)> start;
  std::function<DaemonStatus(const std::string& pidfile)> stop;
  std::function<void(std::chrono::milliseconds)> pause;
};

// The real sub-commands and a real one-second pause.
DaemonCommands default_daemon_commands();

// Runs one sub-command of a parsed command line; `err` gets the restart
// warning. Returns the sub-command's outcome.
DaemonStatus dispatch_daemon_command(const Cli& cli, const DaemonCommands& commands, std::ostream& err);

// The whole entry; returns the process exit status.
int run_daemon_main(int argc, const char* const* argv);
int run_daemon_main(int argc, const char* const* argv, const DaemonCommands& commands, std::ostream& out,
                    std::ostream& err);

}  // namespace tessorim
