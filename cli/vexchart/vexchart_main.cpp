/*
 * Draws one database user's stored vexator rows as a chart. The command line is parsed into a
 * VexchartCli, which run then takes through its checks: caller, configuration, database, server id
 * and time range, each ending the run on failure before any row is read. The rows and a
 * ChartOptions built by vex_chart_options go either to write_vex_chart, when --output is given, or
 * to a renderer whose result is sent to standard output. SVG is the common base: PNG is converted
 * from it, while HTML is rendered from the rows directly.
 */
#include "cli/vexchart/vexchart_main.hpp"

#include <cerrno>
#include <iostream>
#include <string_view>

#include "chart/chart_output.hpp"
#include "chart/vex_chart.hpp"
#include "chart/vex_html_chart.hpp"
#include "cli/chart_tools/chart_tool_output.hpp"
#include "cli/frame/caller_identity.hpp"
#include "cli/frame/db_runner.hpp"
#include "cli/frame/time_args.hpp"
#include "cli/frame/tool_cli.hpp"
#include "cli/frame/tool_outcome.hpp"
#include "cli/frame/tool_output.hpp"
#include "core/config.hpp"
#include "core/users.hpp"
#include "db/history/vex_history.hpp"

namespace tessorim::vexchart {

// The raw read holds every minute the grid can draw.
static_assert(history::kVexChartRowCap == chart::kMaxGridPoints);

// The frame's names (errors, outcome, caller, command line) are this
// tool's vocabulary.
using namespace cli;

namespace {

// Shared by the account check and the server id check, so the two refusals read the same.
constexpr const char* kPermissionDenied = "Permission denied\n";

// The longest range whose minutes all fit the chart's grid: a longer one
// would be drawn from its first million minutes only.
constexpr int64_t kMaxRangeDays = 694;
// 694 days are 999,360 minutes; one day more would make 1,000,800.
static_assert(kMaxRangeDays * 1440 <= chart::kMaxGridPoints);

// Root in the host's user namespace charts anyone; everyone else only the
// database user named like their own account, and only from the host's
// user namespace.
bool caller_may_chart(const std::string& user, const Caller& caller) {
  // This has to come before the uid test: inside another user namespace, uid 0 can stand for an
  // ordinary account of the host.
  if (!caller.initial_userns) return false;
  if (caller.uid == 0) return true;
  // Names are compared, not uids, and a caller whose uid has no name is refused.
  const std::optional<std::string> own = username_for_uid(caller.uid);
  return own && *own == user;
}

ToolOutcome run(const VexchartCli& cli, const Caller& caller) {
  // Checked first, so a refused caller causes no configuration load and no database open.
  if (!caller_may_chart(cli.user, caller)) return refuse(kPermissionDenied);

  auto config = load_config();
  if (!config.ok()) return fail(ToolError("Failed to load config", config.error()));
  auto pool = run_with_db(config.value(), SqliteOpen::ReadOnly);
  if (!pool.ok()) return fail(std::move(pool).error());
  auto server_id = effective_server_id(config.value(), cli.server_id, caller);
  if (!server_id) return refuse(kPermissionDenied);

  auto found = uid_for_username(cli.user);
  // A name without a system account is not an error: the query and the generated title then use
  // 4294967295.
  const uint32_t uid = found.ok() ? found.value() : kUnknownVexUser;
  auto range = check_time_range(cli.period, cli.from, cli.to, "1d");
  if (!range.ok()) return fail(std::move(range).error());
  if (auto checked = check_range_days(range.value(), kMaxRangeDays); !checked.ok()) return fail(checked.error());

  // An empty result is not treated as a failure; the chart is rendered from no rows.
  auto rows = history::query_vex_chart_rows(pool.value(), uid, *server_id, range.value().from, range.value().to);
  if (!rows.ok()) return fail(ToolError("Failed to query DB Vexator history", rows.error()));
  const chart::ChartOptions options =
      vex_chart_options(cli, uid, range.value().from, range.value().to, config.value().normalized_user_cpu);

  if (cli.output) {
    if (auto written = write_vex_chart(rows.value(), options, *cli.output); !written.ok())
      return fail(std::move(written).error().context("Failed to write chart to " + *cli.output));
    // The confirmation goes to standard error, which keeps standard output for chart data alone.
    std::cerr << "Chart written to " << *cli.output << " (" << rows.value().size()
              << " data points, format: " << cli.format << ")\n"
              << std::flush;
    return done();
  }

  if (options.format == chart::OutputFormat::html)
    return write_chart_to_stdout(chart::render_vex_html_chart(rows.value(), options), "Failed to write HTML to stdout");
  // PNG needs this text too, so a render error is reported the same way for both formats.
  auto svg = chart::render_vex_svg_chart(rows.value(), options);
  if (!svg.ok()) return fail(ToolError("Failed to render chart", svg.error().text()));
  if (options.format == chart::OutputFormat::png) {
    auto png = chart::svg_to_png(svg.value());
    if (!png.ok()) return fail(chart_output_error(png.error()).context("Failed to convert SVG to PNG"));
    return write_chart_to_stdout(png.value(), "Failed to write PNG to stdout");
  }
  return write_chart_to_stdout(svg.value(), "Failed to write SVG to stdout");
}

}  // namespace

chart::ChartOptions vex_chart_options(const VexchartCli& cli, uint32_t uid, int64_t from, int64_t to,
                                      bool normalized_user_cpu) {
  chart::ChartOptions o;
  // A --title replaces the generated text even when it is empty, because only its presence is
  // tested.
  o.title = cli.title ? *cli.title : "DB Vexator: " + cli.user + " (UID " + std::to_string(uid) + ")";
  o.from = from;
  o.to = to;
  o.width = cli.width;
  o.height = cli.height;
  o.show_all = cli.show_all;
  o.style = chart::chart_style_from_text(cli.style);
  o.normalized_user_cpu = normalized_user_cpu;
  o.format = chart::output_format_from_text(cli.format);
  return o;
}

// Rendering comes before the file is touched for HTML and SVG, so a failed SVG render returns
// without writing. The caller adds the context that names the output path.
ToolStatus write_vex_chart(const std::vector<history::VexHistoryRow>& rows, const chart::ChartOptions& options,
                           const std::string& path) {
  chart::OutputResult<void> written;
  if (options.format == chart::OutputFormat::html) {
    // One text fills both message arguments, so the two failures they describe read alike.
    const std::string message = "Failed to write HTML to " + path;
    written = chart::write_chart_file(path, chart::render_vex_html_chart(rows, options), message, message);
  } else {
    auto svg = chart::render_vex_svg_chart(rows, options);
    if (!svg.ok()) return ToolError(svg.error().text());
    if (options.format == chart::OutputFormat::png) {
      // Takes the SVG text, not PNG bytes: the conversion happens inside this call, and its errors
      // come back through the same result.
      written = chart::write_png_file(svg.value(), path);
    } else {
      const std::string message = "Failed to write SVG to " + path;
      written = chart::write_chart_file(path, svg.value(), message, message);
    }
  }
  if (!written.ok()) return chart_output_error(written.error());
  return {};
}

int vexchart_main(int argc, const char* const* argv) {
  // With the default action, a reader that closes the pipe early ends the process quietly instead
  // of causing a write error.
  restore_default_sigpipe();
  setup_tool_logging(LogStream::Stderr, "warn");
  VexchartCli cli;
  CLI::App app("Generate DB Vexator resource usage charts", "dbvexchart");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "3.0.0", "Print version");
  app.add_option("-u,--user", cli.user, "Database user to chart (required)")->type_name("USER")->required();
  app.add_option("--from", cli.from, "Start of time range (YYYY-MM-DD [HH:MM])")->type_name("FROM");
  app.add_option("--to", cli.to, "End of time range (YYYY-MM-DD [HH:MM])")->type_name("TO");
  // default_str only sets what the help shows. The value used comes from the initialiser in
  // VexchartCli, so the two must be changed together, here and for the other options.
  app.add_option("-p,--period", cli.period, "Time period to display (e.g. 5m, 4h, 2d, today, yesterday)")
      ->type_name("PERIOD")
      ->default_str("1d");
  app.add_option("--server-id", cli.server_id, "Server ID filter")->type_name("SERVER_ID");
  app.add_option("-o,--output", cli.output, "Output file (default: /var/zel/info/dbvex_<user>.svg)")
      ->type_name("OUTPUT");
  app.add_option("--format", cli.format, "Output format: svg, png, html")->type_name("FORMAT")->default_str("svg");
  app.add_flag("--show-all", cli.show_all, "Show all resources");
  app.add_option("--style", cli.style, "Chart style: admin or user (user style normalizes CPU to 100%)")
      ->type_name("STYLE")
      ->default_str("admin");
  app.add_option("--title", cli.title, "Chart title")->type_name("TITLE");
  add_u32_option(app, "--width", cli.width, "Width in pixels")->type_name("WIDTH")->default_str("550");
  add_u32_option(app, "--height", cli.height, "Height per panel in pixels")->type_name("HEIGHT")->default_str("120");
  // A returned status means the run ends here, before the caller is looked up.
  if (auto status = parse_tool_cli(app, argc, argv, std::cout, std::cerr)) return *status;
  return finish(run(cli, current_caller()), ErrorForm::MultiLine, std::cerr);
}

}  // namespace tessorim::vexchart
