/*
 * Runs the two command-line programs over the stored bursting events: one prints the overuse
 * intervals of a time window, the other trims old events. Both entry points go through
 * start_program, then parse their options into a plain struct, then hand it with the caller's
 * identity to run_info or run_cleanup. Those check permission before they load settings or open
 * the database, and probe for the events table before they query it. A failure travels back as a
 * ToolOutcome, which cli::finish turns into the message and the exit status.
 */
#include "cli/bursting/bursting_main.hpp"

#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli/bursting/interval_report.hpp"
#include "cli/frame/caller_identity.hpp"
#include "cli/frame/db_runner.hpp"
#include "cli/frame/time_args.hpp"
#include "cli/frame/tool_cli.hpp"
#include "cli/frame/tool_outcome.hpp"
#include "cli/frame/tool_output.hpp"
#include "core/bursting/bursting_available.hpp"
#include "core/config.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "db/migrations/probes.hpp"
#include "db/migrations/table_names.hpp"
#include "db/queries/bursting_events.hpp"

namespace tessorim::bursting {

namespace {

constexpr const char* kNotSupported = "Bursting Limits feature is not supported in current environment\n";
constexpr const char* kTableMissing =
    "Table \"tessorim2_bursting_events\" does not exist in the database\n"
    "Enable Bursting Limits feature to create the table\n";
constexpr const char* kInfoFooter =
    "Each row is an overuse interval: a stretch in which a container whose limits the burster had raised\n"
    "ran at or above its normal limits, from its Started to its Stopped event. A raised limit alone is no\n"
    "row, so the table often lists far fewer containers than are bursted.";
constexpr const char* kServerIdHelp = "Server ID for central database, default \"localhost\"";

// Both programs answer to the parser's name "tessorim-cli" while their
// usage line shows the name they were started under.
class StartedNameFormatter : public CLI::Formatter {
 public:
  explicit StartedNameFormatter(std::string name) : name_(std::move(name)) {}
  // The name the parser passes in is ignored in favour of the stored one, so the usage line
  // differs from the parser's own name.
  std::string make_usage(const CLI::App* app, std::string) const override {
    return CLI::Formatter::make_usage(app, name_);
  }

 private:
  std::string name_;
};

// Started as /usr/sbin/zel-bursting-info, the usage line shows zel-bursting-info. The fixed name
// covers an empty argument list, where argv[0] must not be read as a string.
void name_parser(CLI::App& app, int argc, const char* const* argv) {
  const std::string started = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "tessorim-cli";
  app.formatter(std::make_shared<StartedNameFormatter>(started));
}

using cli::refuse;
using cli::ToolOutcome;

int64_t now_secs() { return static_cast<int64_t>(std::time(nullptr)); }

Result<bool> events_table_present(const DbPool& pool) { return table_exists(pool, schema::kBurstingEvents); }

// An empty field means the option was not given, which run_info keeps apart from a given value
// when it picks its defaults.
struct InfoArgs {
  std::optional<uint32_t> id;
  std::optional<std::string> server_id, from, to;
};

ToolOutcome run_info(const InfoArgs& args, const cli::Caller& caller) {
  // Inside another user namespace a uid, 0 included, need not be the same user as on the host, so
  // the checks below could not rely on it.
  if (!caller.initial_userns) return refuse("Permission denied\n");
  // Left empty, the query covers the containers of the whole server; that happens just for host
  // root without --id.
  std::optional<uint32_t> container;
  if (caller.is_host_root()) {
    container = args.id;
  } else {
    // Other callers are tied to the container whose ID equals their uid. Asking for a different
    // one is refused rather than quietly answered with their own rows.
    if (args.id && *args.id != caller.uid) return refuse("Permission denied\n");
    container = caller.uid;
  }
  auto config = load_config();
  if (!config.ok()) return cli::ToolError("Failed to load config", config.error());
  // The caller takes part in this choice, so a server ID given on the command line can be turned
  // down here.
  auto server_id = cli::effective_server_id(config.value(), args.server_id, caller);
  if (!server_id) return refuse("Permission denied\n");
  auto pool = cli::run_with_db(config.value(), SqliteOpen::ReadOnly);
  if (!pool.ok()) return std::move(pool).error();

  const int64_t now = now_secs();
  // Without options the window is the last hour: at 10000 it runs from 6400 to 10000. Each end can
  // be replaced alone, so --to by itself keeps a start of one hour before now.
  int64_t from = now - 3600, to = now;
  if (args.from) {
    auto t = cli::parse_datetime(*args.from);
    if (!t.ok()) return std::move(t).error();
    from = t.value();
  }
  if (args.to) {
    auto t = cli::parse_datetime(*args.to);
    if (!t.ok()) return std::move(t).error();
    to = t.value();
  }
  // A reversed window would list every running burst backwards.
  if (from > to)
    return cli::ToolError("--from (" + std::to_string(from) + ") must not be later than --to (" +
                          std::to_string(to) + ")");

  // Probed first so that a database without the table gives the hint on enabling the feature
  // instead of a failed statement.
  auto present = events_table_present(pool.value());
  if (!present.ok()) return cli::ToolError(present.error().display());
  if (!present.value()) return refuse(kTableMissing);
  auto events = load_bursting_events(pool.value(), *server_id, from, to, container);
  // load_bursting_events reports a server ID it refuses as a Config error, and that message is
  // printed bare, without what display() may add.
  if (!events.ok())
    return cli::ToolError(events.error().kind() == ErrorKind::Config ? events.error().text() : events.error().display());
  // Takes the same window as the query: intervals reaching over an edge are cut at from or to, so
  // other values here would give wrong ends.
  auto intervals = pair_burst_intervals(events.value(), from, to);
  // The table text ends without a line break, so one is added here.
  std::cout << render_interval_table(intervals, stdout_terminal_width()) << "\n" << std::flush;
  return cli::done();
}

struct CleanupArgs {
  std::optional<std::string> server_id, to;
};

ToolOutcome run_cleanup(const CleanupArgs& args, const cli::Caller& caller) {
  // Trimming deletes history: only root of the host may do it.
  if (!caller.is_host_root()) return refuse("Permission denied\n");
  auto config = load_config();
  if (!config.ok()) return cli::ToolError("Failed to load config", config.error());
  // No caller check is needed on the server ID, since host root has already been established
  // above.
  const std::string server_id = args.server_id.value_or(config.value().server_id);
  // Opened differently from run_info, which reads under ReadOnly, because this program deletes
  // rows.
  auto pool = cli::run_with_db(config.value(), SqliteOpen::Existing);
  if (!pool.ok()) return std::move(pool).error();
  // Without --to the cut is the current time, so the trimming is not held to older events by
  // default.
  int64_t cut = now_secs();
  if (args.to) {
    auto t = cli::parse_datetime(*args.to);
    if (!t.ok()) return std::move(t).error();
    cut = t.value();
  }
  auto present = events_table_present(pool.value());
  if (!present.ok()) return cli::ToolError(present.error().display());
  if (!present.value()) return refuse(kTableMissing);
  auto deleted = cleanup_bursting_events(pool.value(), server_id, cut);
  if (!deleted.ok()) return cli::ToolError(deleted.error().display());
  return cli::done();
}

}  // namespace

// The programs install no log destination: what the shared code logs (a
// missing settings file, a failed statement) is dropped; the one-line
// messages are all the caller sees.
void drop_log_events() { install_logger(LogFilter(LogLevel::Error), {}); }

namespace {

// What both programs do before their command line: the default SIGPIPE,
// no log destination, and the refusal (status 1) where bursting is not
// supported.
std::optional<int> start_program() {
  // With the default action, a reader that closes the pipe early, such as head, ends the program
  // instead of leaving it with write errors.
  cli::restore_default_sigpipe();
  drop_log_events();
  // This comes before the parsing, so on an unsupported host even --help gets the refusal.
  if (!bursting_available(paths::kBurstableFlag)) {
    std::cerr << kNotSupported << std::flush;
    return 1;
  }
  return std::nullopt;
}

}  // namespace

int bursting_info_main(int argc, const char* const* argv) {
  if (auto status = start_program()) return *status;
  // The options write into this struct through references, so it has to live until the parsing is
  // over.
  InfoArgs args;
  CLI::App app("Utility for displaying bursting limits statistics", "tessorim-cli");
  name_parser(app, argc, argv);
  // Without this a reader takes the rows for the bursted containers and
  // wonders why a host with many raised limits lists only a few.
  app.footer(kInfoFooter);
  cli::add_u32_option(app, "--id", args.id, "Display records only for the specified ZEL id")->type_name("ID");
  app.add_option("--server-id", args.server_id, kServerIdHelp)->type_name("SERVER_ID");
  app.add_option("-f,--from", args.from, "Display records from the specified date and time (YYYY-MM-DD [HH:MM])")
      ->type_name("FROM");
  app.add_option("-t,--to", args.to, "Display records up to the specified date and time (YYYY-MM-DD [HH:MM])")
      ->type_name("TO");
  // A status here means the command line has already settled the result, so nothing is run.
  if (auto status = cli::parse_tool_cli(app, argc, argv, std::cout, std::cerr)) return *status;
  return cli::finish(run_info(args, cli::current_caller()), cli::ErrorForm::OneLine, std::cerr);
}

// There is no --id here: the trimming applies to the server's events as a whole, not to one
// container.
int bursting_cleanup_main(int argc, const char* const* argv) {
  if (auto status = start_program()) return *status;
  CleanupArgs args;
  CLI::App app("Utility for trimming bursting limits history", "tessorim-cli");
  name_parser(app, argc, argv);
  app.add_option("--server-id", args.server_id, kServerIdHelp)->type_name("SERVER_ID");
  app.add_option("--to", args.to, "Cleanup records up to the specified date and time (YYYY-MM-DD [HH:MM])")
      ->type_name("TO");
  if (auto status = cli::parse_tool_cli(app, argc, argv, std::cout, std::cerr)) return *status;
  return cli::finish(run_cleanup(args, cli::current_caller()), cli::ErrorForm::OneLine, std::cerr);
}

}  // namespace tessorim::bursting
