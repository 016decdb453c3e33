#include "cli/statistics/report_runner.hpp"

#include <unistd.h>

#include <algorithm>

#include "cli/caller_identity.hpp"
#include "cli/db_runner.hpp"
#include "cli/error_reporting.hpp"
#include "cli/statistics/report_document.hpp"
#include "cli/statistics/report_settings.hpp"
#include "cli/vexctl_host.hpp"
#include "core/config.hpp"
#include "core/users.hpp"
#include "plugins/helpers/cpapi_client.hpp"

namespace tessorim::statistics {

namespace {

constexpr const char* kPermissionDenied = "Permission denied";

// The document of a run that got past every check. The entries come from
// the history queries; until those are wired in, the lists stay empty.
cli::ToolResult<std::string> report_document(const ReportSettings& settings, int64_t now) {
  ReportDocument doc;
  doc.result = "success";
  doc.timestamp = now;
  if (std::holds_alternative<SingleScope>(settings.scope)) {
    doc.user.emplace();
  } else {
    doc.users.emplace();
    doc.resellers.emplace();
  }
  doc.set_vexctl(cli::vexctl_list());
  return write_report_json(doc);
}

}  // namespace

cli::ToolResult<std::string> run_report(Cli cli, Clock& clock) {
  const int64_t now = clock.unix_now();
  auto unit = read_time_unit(cli.time_unit);
  if (!unit.ok()) return std::move(unit).error();
  if (auto checked = check_choices(cli); !checked.ok()) return std::move(checked).error();

  auto loaded = load_config();
  if (!loaded.ok()) return cli::ToolError("Failed to load config", loaded.error());
  const Config& config = loaded.value().config();
  // Kept to the end of the run, so a crash anywhere below is reported.
  cli::ErrorReporting reporting = cli::init_error_reporting(config);

  if (!cli::caller_in_initial_userns()) return message_document(kPermissionDenied, now);

  ReportSettings settings;
  settings.scope = decide_scope(
      cli, ::getuid(), config.use_big_uids,
      [](std::string_view reseller) { return helpers::get_reseller_users(reseller); },
      [](std::string_view name) { return uid_for_username(name); });
  if (const auto* denied = std::get_if<DeniedScope>(&settings.scope)) return message_document(denied->message, now);

  settings.columns = report_columns(cli.show);
  const auto is_mysql = [](const std::string& c) { return c == "mysql"; };
  // The vexator's settings files are only looked at when MySQL figures are asked for.
  settings.vex_flag = std::any_of(settings.columns.begin(), settings.columns.end(), is_mysql) && vex_config_present();
  settings.history_flag = !std::all_of(settings.columns.begin(), settings.columns.end(), is_mysql);
  settings.order = order_settings(cli);

  auto range = report_range(cli, clock);
  if (!range.ok()) return std::move(range).error();
  settings.range = range.value();
  settings.step = report_step(unit.value(), settings.range);

  auto pool = cli::run_with_db(config);
  if (!pool.ok()) return std::move(pool).error();

  const std::optional<std::string> server_id = cli::effective_server_id(config, cli.server_id);
  if (!server_id) return message_document(kPermissionDenied, now);

  return report_document(settings, now);
}

}  // namespace tessorim::statistics
