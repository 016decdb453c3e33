/*
 * Runs the database set-up tool from command line to exit status. The main function parses the
 * flags, sets up logging and loads the settings; it answers the schema print itself and passes
 * everything else to one function that works on the database, once the caller is known to be root
 * on the host. There the steps build on each other: an optional drop, the migrations, the missing
 * tables, then the server ID change. The first failing step ends the run, and its error is printed
 * on standard error with status 1.
 */
#include "cli/create_db/create_db_main.hpp"

#include <unistd.h>

#include <iostream>

#include "cli/create_db/schema_ops.hpp"
#include "cli/create_db/server_id_change.hpp"
#include "cli/frame/caller_identity.hpp"
#include "cli/frame/daemon_state.hpp"
#include "cli/frame/db_runner.hpp"
#include "cli/frame/tool_cli.hpp"
#include "cli/frame/tool_output.hpp"
#include "core/config.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "db/engine/db_kind.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/migrations/runner.hpp"
#include "db/migrations/schema_sql.hpp"

namespace tessorim::create_db {

namespace {

constexpr std::string_view kTarget = "zel_create_db";

// The flags as given. Nothing here makes them exclude one another, so the order of the checks
// decides: printing the SQL comes before everything else, validation returns before any schema
// step, and the prompt wins over the automatic server ID change.
struct Cli {
  bool recreate = false;
  bool print_sql = false;
  bool update_serverid_prompt = false;
  bool update_serverid_auto = false;
  bool validate = false;
  bool create_missing_tables = false;
};

// Opens the database and carries out the requested steps in order. An empty status means success;
// errors come back with a context line naming the step that failed.
cli::ToolStatus run(const Cli& args, const Config& config) {
  // A daemon that goes on writing under the old ID would put every row it
  // writes from then on where no report looks.
  if ((args.update_serverid_prompt || args.update_serverid_auto) &&
      cli::daemon_running(paths::host_path(paths::kPidFile)) == cli::DaemonState::Running)
    return cli::ToolError(
        "tessorim-server is running: stop it before changing the server ID, and start it again afterwards");
  // Comes after the daemon check, so a refused server ID change does not even open the database.
  auto pool = cli::run_with_db(config, SqliteOpen::Create);
  if (!pool.ok()) return std::move(pool).error();
  const DbPool& db = pool.value();

  // Returns before the drop and the migrations, so validation combined with --recreate drops
  // nothing.
  if (args.validate) {
    log_info(kTarget, "Validating database structure...");
    if (auto s = validate_schema(db); !s.ok()) return std::move(s).error().context("Database validation failed");
    log_info(kTarget, "Database structure is valid.");
    return {};
  }
  if (args.recreate) {
    log_warn(kTarget, "Recreating database tables...");
    // Only drops; the tables come back through the migrations below, which run with or without
    // --recreate.
    if (auto s = drop_all_tables(db); !s.ok()) return std::move(s).error().context("Failed to drop tables");
  }
  MigrationOptions options;
  // Capturing by reference is enough because the options are used only within this function, while
  // the caller's config is alive.
  options.server_id = [&config] { return Result<std::string>(config.server_id); };
  if (auto s = run_migrations(db, options); !s.ok()) return cli::ToolError("Failed to reconcile schema", s.error());
  if (args.create_missing_tables) {
    if (auto s = create_missing_tables(db); !s.ok()) return cli::ToolError("Failed to create missing tables", s.error());
  }
  // The server ID changes last, when the schema steps have already succeeded; a failure there
  // leaves the ID alone.
  if (args.update_serverid_prompt) {
    if (auto s = update_server_id_prompt(db, config, ServerIdFiles::host(), STDIN_FILENO, std::cout); !s.ok()) return s;
  } else if (args.update_serverid_auto) {
    if (auto s = update_server_id_auto(db, config, ServerIdFiles::host(), std::cout); !s.ok()) return s;
  }
  log_info(kTarget, "Database setup complete.");
  return {};
}

}  // namespace

int create_db_main(int argc, const char* const* argv) {
  cli::restore_default_sigpipe();
  Cli args;
  CLI::App app("Create or manage tessorim database", "zel-create-db");
  app.set_version_flag("-V,--version", "zel-create-db 3.0.0", "Print version");
  app.add_flag("--recreate", args.recreate, "Drops and recreates database even if tables exist");
  app.add_flag("--print-sql", args.print_sql, "Prints SQL and exits, without creating db");
  app.add_flag("--update-serverid-prompt", args.update_serverid_prompt,
               "Update existing server ID or create new one (interactive)");
  app.add_flag("--update-serverid-auto", args.update_serverid_auto, "Update existing server ID with UUID (automatic)");
  app.add_flag("--validate", args.validate, "Check the correctness of the database structure");
  app.add_flag("--create-missing-tables", args.create_missing_tables,
               "Create missing tables without dropping existing ones");
  // A status means the run is already over, as after the help text, the version or a usage error.
  if (auto status = cli::parse_tool_cli(app, argc, argv, std::cout, std::cerr)) return *status;

  // The printed schema owns standard output: its log lines (a missing
  // settings file's warning) go to standard error so the text stays SQL.
  cli::setup_tool_logging(args.print_sql ? cli::LogStream::Stderr : cli::LogStream::Stdout, "info");

  auto config = load_config();
  if (!config.ok())
    return cli::report_tool_error(cli::ToolError("Failed to load config", config.error()), cli::ErrorForm::MultiLine,
                                  std::cerr);
  // Answered ahead of the root check, since it opens no database: any user may print the schema.
  // The settings are still needed, because their database type picks the dialect.
  if (args.print_sql) {
    DbKind kind = db_kind_for(config.value().db_type);
    std::cout << "-- tessorim database schema\n-- Target database type: " << db_kind_name(kind) << "\n\n"
              << schema::schema_sql(kind) << "\n"
              << std::flush;
    return 0;
  }
  // Applies to every remaining action, including --validate, which only reads.
  if (!cli::current_caller().is_host_root()) {
    std::cerr << "Permission denied: this operation requires root privileges\n";
    return 1;
  }
  auto outcome = run(args, config.value());
  if (!outcome.ok()) return cli::report_tool_error(outcome.error(), cli::ErrorForm::MultiLine, std::cerr);
  return 0;
}

}  // namespace tessorim::create_db
