// The command line of tessorim-server: the record `Cli` and its parser.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/daemon_cmdline.hpp"

namespace tessorim {

inline constexpr const char* kDaemonVersion = "3.0.0";

// The three sub-commands, in this order.
enum class DaemonCommand { Start, Stop, Restart };

// The parsed command line, lent to the sub-command.
struct Cli {
  std::string pidfile = "/var/run/tessorim.pid";
  bool nodaemon = false;
  bool singleprocess = false;
  // Absent without --plugins; every value split at commas, uses appended.
  std::optional<std::vector<std::string>> plugins;
  DaemonCommand command = DaemonCommand::Start;
};

// What parsing decided: a record to run, or an exit status (0 after help
// or version output, 2 after a command-line error) with nothing to run.
struct CliParse {
  std::optional<Cli> cli;
  int exit_status = 0;
};

// Parses the process arguments. Help and version go to `out`, usage
// errors with the usage text to `err`.
CliParse parse_daemon_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tessorim
