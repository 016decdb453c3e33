/*
 * Runs the daemon's command line from arguments to exit status. Parsing comes first and may end
 * the run by itself; otherwise the chosen command is called through a table of functions, and its
 * error, if any, is printed here.
 */
#include "server/daemon_entry.hpp"

#include <iostream>
#include <thread>

#include "server/start_daemon.hpp"
#include "server/stop_daemon.hpp"

namespace tessorim {

DaemonCommands default_daemon_commands() {
  DaemonCommands commands;
  commands.start = [](const Cli& cli) { return start_daemon(cli); };
  commands.stop = [](const std::string& pidfile) { return stop_daemon(pidfile); };
  commands.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return commands;
}

DaemonStatus dispatch_daemon_command(const Cli& cli, const DaemonCommands& commands, std::ostream& err) {
  switch (cli.command) {
    case DaemonCommand::Start: return commands.start(cli);
    case DaemonCommand::Stop: return commands.stop(cli.pidfile);
    // A failed stop only causes a warning, and the start's outcome alone decides the result. The
    // pause follows in both cases, before the new daemon is started.
    case DaemonCommand::Restart: {
      DaemonStatus stopped = commands.stop(cli.pidfile);
      if (!stopped.ok())
        err << "Warning: stop failed (" << stopped.error().plain() << "), attempting start anyway" << std::endl;
      commands.pause(std::chrono::seconds(1));
      return commands.start(cli);
    }
  }
  // Reached only for a value outside the enum, which counts as success.
  return {};
}

int run_daemon_main(int argc, const char* const* argv) {
  return run_daemon_main(argc, argv, default_daemon_commands(), std::cout, std::cerr);
}

int run_daemon_main(int argc, const char* const* argv, const DaemonCommands& commands, std::ostream& out,
                    std::ostream& err) {
  CliParse parsed = parse_daemon_cli(argc, argv, out, err);
  // Nothing to run: help, version or a usage error has already been printed by the parser.
  if (!parsed.cli) return parsed.exit_status;
  DaemonStatus result = dispatch_daemon_command(*parsed.cli, commands, err);
  if (result.ok()) return 0;
  // Skips errors whose text was already written, so they are not printed twice; the status is 1
  // either way.
  if (!result.error().reported()) err << result.error().report() << std::endl;
  return 1;
}

}  // namespace tessorim
