/*
 * Turns the process arguments into either a filled record or an exit status, never both. The
 * parser library writes straight into the record's fields, while plugin names are gathered aside
 * and split at commas afterwards. Help requests and errors return early, so the sub-command is
 * chosen only for a command line that is to be run.
 */
#include "server/daemon_cli.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

namespace tessorim {

namespace {

// Appends the pieces of one value without trimming or dropping any. "a,b" gives "a" (comma at 1,
// next start 2) and then "b"; "a,,b" gives an empty name in the middle, and an empty value gives
// one empty name.
void append_split(std::vector<std::string>& names, const std::string& value) {
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    names.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

}  // namespace

CliParse parse_daemon_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app("ZEL statistics collection daemon", kDaemonProgram);
  app.set_version_flag("-V,--version", std::string(kDaemonProgram) + " " + kDaemonVersion, "Print version");
  // Exactly one sub-command must be given; none or two is a parse error.
  app.require_subcommand(1, 1);
  // Options are global: a sub-command hands the ones it does not know to
  // the program, so they are accepted before or after it.
  app.fallthrough();

  Cli cli;
  std::vector<std::string> plugin_values;
  app.add_option("-p,--pidfile", cli.pidfile, "PID file path")->type_name("PIDFILE")->capture_default_str();
  app.add_flag("-n,--nodaemon", cli.nodaemon, "Do not daemonize (run in foreground)");
  app.add_flag("-s,--singleprocess", cli.singleprocess, "Single process mode (no fork)");
  // Each use takes a single value, so in "-l a,b start" the word "start" is still read as the
  // sub-command. Repeated uses are all kept: "-l a,b -l c" collects "a,b" and "c", which later
  // become a, b and c.
  CLI::Option* plugins_opt =
      app.add_option("-l,--plugins", plugin_values,
                     "Run only the named plugins (Python class names from plugins directory). "
                     "When given, the built-in plugins are not loaded.")
          ->type_name("PLUGINS")
          ->type_size(1)
          ->expected(1)
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  CLI::App* start = app.add_subcommand("start", "Start the daemon");
  CLI::App* stop = app.add_subcommand("stop", "Stop the daemon");
  CLI::App* restart = app.add_subcommand("restart", "Restart the daemon");
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> help_topics;
  help->add_option("subcommand", help_topics, "The sub-command whose help to print");
  for (CLI::App* sub : {start, stop, restart, help}) sub->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::Error& e) {
    // The library reports help and version output as exceptions too, with exit code 0. Its various
    // codes for real errors are all folded into 2.
    int status = app.exit(e, out, err);
    return CliParse{std::nullopt, status == 0 ? 0 : 2};
  } catch (const std::exception& e) {
    err << "error: " << e.what() << "\n";
    return CliParse{std::nullopt, 2};
  }

  if (help->parsed()) {
    CLI::App* topic = &app;
    if (!help_topics.empty()) {
      try {
        // An unknown name makes this lookup throw. Only the first topic is looked at.
        topic = app.get_subcommand(help_topics.front());
      } catch (const CLI::Error&) {
        err << "error: unrecognized subcommand '" << help_topics.front() << "'\n";
        return CliParse{std::nullopt, 2};
      }
    }
    out << topic->help();
    return CliParse{std::nullopt, 0};
  }

  // The count tells an absent option from a given one; without it the plugins stay unset instead
  // of becoming an empty list.
  if (plugins_opt->count() > 0) {
    std::vector<std::string> names;
    for (const auto& v : plugin_values) append_split(names, v);
    cli.plugins = std::move(names);
  }
  if (stop->parsed()) {
    cli.command = DaemonCommand::Stop;
  } else if (restart->parsed()) {
    cli.command = DaemonCommand::Restart;
  } else {
    // Start is what remains: the parser demanded one sub-command, and help has already returned.
    cli.command = DaemonCommand::Start;
  }
  return CliParse{std::move(cli), 0};
}

}  // namespace tessorim
