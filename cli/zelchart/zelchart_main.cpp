/*
 * Draws the usage history of one account or one domain as a chart. run fills a Scope step by step
 * (caller, target, reseller accounts, server id, range), and either fetch_account or fetch_domain
 * uses it to fill a Fetched, from which the title, the options and the output are made. Steps that
 * can end the run early return an optional ToolOutcome: empty means carry on, a value is the final
 * result. The order matters, because choose_target relies on check_caller having already limited
 * what a caller other than root may name.
 */
#include "cli/zelchart/zelchart_main.hpp"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <limits>
#include <string_view>

#include "chart/chart_options.hpp"
#include "chart/chart_output.hpp"
#include "chart/chart_rows.hpp"
#include "chart/html_chart.hpp"
#include "chart/svg_chart.hpp"
#include "cli/chart_tools/chart_tool_output.hpp"
#include "cli/frame/caller_identity.hpp"
#include "cli/frame/db_runner.hpp"
#include "cli/frame/error_reporting.hpp"
#include "cli/frame/host_checks.hpp"
#include "cli/frame/reseller_access.hpp"
#include "cli/frame/time_args.hpp"
#include "cli/frame/tool_cli.hpp"
#include "cli/frame/tool_outcome.hpp"
#include "cli/frame/tool_output.hpp"
#include "core/config.hpp"
#include "core/host_paths.hpp"
#include "core/users.hpp"
#include "db/history/domain_history.hpp"
#include "db/history/history_query.hpp"
#include "db/history/vex_history.hpp"

namespace tessorim::zelchart {

// The frame's names (errors, outcome, caller, command line) are this
// tool's vocabulary.
using namespace cli;

namespace {

// A uid that names no single account (domain mode over every owner).
constexpr uint32_t kNoAccount = 4294967295u;
// At one point a minute this is at most 527,040 points, and it leaves room for a full leap year.
constexpr int64_t kMaxRangeDays = 366;

// Used by run for accounts and by fetch_domain for domains, so both refusals have the same
// wording.
std::string reseller_refusal(uint32_t target, const std::string& reseller) {
  return "Permission denied. User with id " + std::to_string(target) + " does not belong reseller `" + reseller +
         "`\n";
}

bool contains(const std::vector<uint64_t>& list, uint64_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// What the reads produce. In domain mode vex_rows and mode keep their initial values, since only
// fetch_account sets them; run adds the title after the read.
struct Fetched {
  chart::ChartRows rows;
  // Stays empty when the mode is "none" or ignored, and also when the vexator query fails.
  std::vector<history::VexHistoryRow> vex_rows;
  VexChartMode mode;
  std::string title;
};

// Anyone but root charts only its own account.
std::optional<ToolOutcome> check_caller(const ZelchartCli& cli, const Caller& caller) {
  // Tested before the uid, because uid 0 in another user namespace need not be root on the host.
  if (!caller.initial_userns) return refuse("Permission denied\n");
  if (caller.uid == 0) return std::nullopt;
  // --user takes precedence over --id, as in choose_target. The two must agree, or one account
  // would be checked and another charted.
  if (cli.user) {
    auto uid = uid_for_username(*cli.user);
    // An unknown name and somebody else's account get the same answer.
    if (!uid.ok() || uid.value() != caller.uid) return refuse("Permission denied\n");
  } else if (cli.id && *cli.id != caller.uid) {
    return refuse("Permission denied\n");
  }
  // With neither option given, choose_target falls back to the caller's own uid, so nothing is
  // left to check.
  return std::nullopt;
}

// The account charted: the named user, the id, the caller itself, or none
// in domain mode.
std::optional<ToolOutcome> choose_target(const ZelchartCli& cli, uint32_t caller, uint32_t& target) {
  if (cli.user) {
    auto uid = uid_for_username(*cli.user);
    // Only root gets here with an unknown name, since check_caller refuses it for others. The run
    // goes on with 4294967295 as the target instead of failing.
    target = uid.ok() ? uid.value() : kNoAccount;
  } else if (cli.id) {
    target = *cli.id;
  } else if (caller != 0) {
    target = caller;
  } else if (cli.domain) {
    // Root gave a domain but no account: the owner is learned later, from the domain that matches.
    target = kNoAccount;
  } else {
    return fail(ToolError("Either --id or --user must be specified"));
  }
  return std::nullopt;
}

// Who is asked for and over which range, once the checks have passed.
struct Scope {
  // 0 is root; fetch_domain uses it to decide whether the owners must be narrowed to the caller.
  uint32_t caller = 0;
  uint32_t target = 0;
  std::vector<uint64_t> allowed;  // the reseller's accounts, with --for-reseller
  std::string server_id;
  int64_t from = 0;
  int64_t to = 0;
};

// The rows of the one domain --domain selects, refused unless exactly one
// domain in the caller's reach matches.
std::optional<ToolOutcome> fetch_domain(const ZelchartCli& cli, const DbPool& pool, const Scope& scope,
                                 ErrorReporting& reporting, Fetched& data, int64_t& domain_id) {
  // Left unset only for root with neither an account nor a reseller, where no owner list restricts
  // the match. A reseller without accounts gives a list that is set but empty, which is a
  // different case.
  std::optional<std::vector<int64_t>> owners;
  // Any other caller is held to its own uid, whatever the remaining options say.
  if (scope.caller != 0) {
    owners = std::vector<int64_t>{scope.caller};
  } else if (cli.id || cli.user) {
    // run leaves the membership check out in domain mode, so it has to be made here when an
    // account is named as well.
    if (cli.for_reseller && !contains(scope.allowed, scope.target))
      return refuse(reseller_refusal(scope.target, *cli.for_reseller));
    owners = std::vector<int64_t>{scope.target};
  } else if (cli.for_reseller) {
    owners = std::vector<int64_t>(scope.allowed.begin(), scope.allowed.end());
  }
  auto matches = history::resolve_domain(pool, scope.server_id, *cli.domain, owners);
  if (!matches.ok()) return fail(ToolError("Failed to resolve --domain", matches.error()));
  if (matches.value().empty())
    return refuse("No domain matching '" + *cli.domain +
                  "' (tried name, then docroot, then numeric id). `kolvarenix-statistics -j --with-domains` "
                  "lists the domains in scope.\n");
  // More than one match is never settled by picking one. Two domains owned by 1001 and 1002 are
  // listed as "1001, 1002"; an owner of several matches is listed once for each.
  if (matches.value().size() > 1) {
    std::string uids;
    for (const auto& [owner, id] : matches.value()) uids += (uids.empty() ? "" : ", ") + std::to_string(owner);
    return refuse("'" + *cli.domain + "' matches " + std::to_string(matches.value().size()) +
                  " domains, owned by uids " + uids +
                  ". Narrow it with --id <uid> (or --user <name>), or select the domain by name.\n");
  }
  // The owner comes from the match and not from scope.target, which is 4294967295 when root named
  // only the domain.
  const auto [owner, id] = matches.value().front();
  domain_id = id;
  auto rows = fetch_domain_rows(pool, owner, id, scope.server_id, scope.from, scope.to, data.rows);
  if (!rows.ok()) return fail(ToolError("Failed to query per-domain history data", rows.error()));
  // No rows is not a failure: the gap is reported and the chart is still drawn.
  if (data.rows.empty()) report_domain_usage_gap(scope.from, reporting.scope());
  return std::nullopt;
}

// The account's rows, and the database vexator's when its mode counts.
std::optional<ToolOutcome> fetch_account(const ZelchartCli& cli, const DbPool& pool, const Scope& scope, Fetched& data) {
  auto rows = fetch_account_rows(pool, scope.target, scope.server_id, scope.from, scope.to, data.rows);
  if (!rows.ok()) return fail(ToolError("Failed to query history data", rows.error()));
  // The name as typed wins; otherwise it is looked up from the uid, and a uid without a name gives
  // an empty label.
  std::string label = cli.user ? *cli.user : username_for_uid(scope.target).value_or("");
  data.mode = vex_chart_mode(paths::host_path(paths::kVexHelper).string(), label);
  if (data.mode.mode != "none" && !data.mode.ignored) {
    auto vex = history::query_vex_chart_rows(pool, scope.target, scope.server_id, scope.from, scope.to);
    // A failed vexator read does not end the run: the account's own chart is drawn without these
    // rows.
    if (vex.ok()) data.vex_rows = std::move(vex).value();
  }
  return std::nullopt;
}

// Must run after the fetch and after the title is set, since it copies both the title and the
// vexator mode out of data.
chart::ChartOptions chart_options(const ZelchartCli& cli, const Config& config, const Fetched& data,
                                  const Scope& scope) {
  chart::ChartOptions options;
  options.title = data.title;
  options.db_usage_mode = data.mode.mode;
  options.db_usage_ignored = data.mode.ignored;
  options.from = scope.from;
  options.to = scope.to;
  // Seconds, and the same step the two fetch functions put in their queries; change them together.
  options.step = 60;
  options.width = cli.width;
  options.height = cli.height;
  options.show_all = cli.show_all;
  options.fault_style = chart::fault_style_from_text(cli.fault_style);
  options.style = chart::chart_style_from_text(cli.style);
  options.normalized_user_cpu = config.normalized_user_cpu;
  options.format = chart::output_format_from_text(cli.format);
  return options;
}

// The chart to --output, or to standard output in its format.
ToolOutcome write_out(const ZelchartCli& cli, const Fetched& data, const chart::ChartOptions& options) {
  if (cli.output) {
    auto written = chart::write_chart(data.rows, data.vex_rows, options, *cli.output);
    if (!written.ok()) return fail(chart_output_error(written.error()).context("Failed to write chart to " + *cli.output));
    // Sent to standard error, like the log, so that messages stay out of the chart stream.
    std::cerr << "Chart written to " << *cli.output << " (" << data.rows.size()
              << " data points, format: " << cli.format << ")\n"
              << std::flush;
    return done();
  }

  // Rendered before the format is looked at, so a render error ends the run for HTML too. PNG is
  // converted from this text.
  auto svg = chart::render_svg_chart(data.rows, data.vex_rows, options);
  if (!svg.ok()) return fail(ToolError("Failed to render chart", svg.error()));
  switch (options.format) {
    case chart::OutputFormat::html:
      return write_chart_to_stdout(chart::render_html_chart(data.rows, options), "Failed to write HTML to stdout");
    case chart::OutputFormat::png: {
      auto png = chart::svg_to_png(svg.value());
      if (!png.ok()) return fail(chart_output_error(png.error()).context("Failed to convert SVG to PNG"));
      return write_chart_to_stdout(png.value(), "Failed to write PNG to stdout");
    }
    // Leaves the switch for the return below. With no default label, a compiler can warn when a
    // format is added without a case.
    case chart::OutputFormat::svg: break;
  }
  return write_chart_to_stdout(svg.value(), "Failed to write SVG to stdout");
}

ToolOutcome run(const ZelchartCli& cli, const Caller& caller) {
  // Depends on the command line alone, so an oversized chart is rejected before any lookup, file
  // or database is used.
  if (auto size_error = check_chart_size(cli.width, cli.height)) return fail(ToolError(*size_error));
  Scope scope;
  scope.caller = caller.uid;
  // The caller is checked before a target is chosen, and both come before the configuration is
  // loaded.
  if (auto stop = check_caller(cli, caller)) return std::move(*stop);
  if (auto stop = choose_target(cli, scope.caller, scope.target)) return std::move(*stop);

  auto config = load_config();
  if (!config.ok()) return fail(ToolError("Failed to load config", config.error()));
  // Kept in a local until run returns, because fetch_domain reports through its scope.
  ErrorReporting reporting = init_error_reporting(caller, config.value());

  if (cli.for_reseller) {
    scope.allowed = reseller_allowed_ids(*cli.for_reseller, config.value().use_big_uids);
    // Put off in domain mode: with only --domain given, the target is 4294967295, which would fail
    // this test although the reseller's accounts may own the domain. fetch_domain restricts the
    // owners instead.
    if (!cli.domain && !contains(scope.allowed, scope.target))
      return refuse(reseller_refusal(scope.target, *cli.for_reseller));
  }

  auto pool = run_with_db(config.value(), SqliteOpen::ReadOnly);
  if (!pool.ok()) return fail(std::move(pool).error());
  auto server_id = effective_server_id(config.value(), cli.server_id, caller);
  if (!server_id) return refuse("Permission denied\n");
  scope.server_id = *server_id;
  auto range = check_time_range(cli.period, cli.from, cli.to, "1d");
  if (!range.ok()) return fail(std::move(range).error());
  scope.from = range.value().from;
  scope.to = range.value().to;
  // The range is limited before the queries, so an overlong one costs no history read.
  if (auto checked = check_range_days(range.value(), kMaxRangeDays); !checked.ok()) return fail(checked.error());

  Fetched data;
  int64_t domain_id = 0;
  // Exactly one of the two reads runs, and domain_id keeps its 0 unless a domain was found.
  std::optional<ToolOutcome> stop = cli.domain ? fetch_domain(cli, pool.value(), scope, reporting, data, domain_id)
                                        : fetch_account(cli, pool.value(), scope, data);
  if (stop) return std::move(*stop);
  // Built after the read because the domain's name is taken from the rows.
  data.title = cli.title ? *cli.title : chart_title(cli, scope.target, data.rows.domain_name(), domain_id);
  return write_out(cli, data, chart_options(cli, config.value(), data, scope));
}

}  // namespace

// Rows go straight into the caller's sink, so nothing is gathered here and the returned status
// tells only whether the read worked.
Status fetch_account_rows(const DbPool& pool, uint32_t target, const std::string& server_id, int64_t from, int64_t to,
                          history::HistoryRowSink& out) {
  history::HistoryQuery q;
  q.id = target;
  q.server_id = server_id;
  q.order_by = "aCPU";
  q.from = from;
  q.to = to;
  q.step = 60;
  q.limit = 0;
  q.raw_only = true;
  return history::history_show_into(pool, q, out);
}

// Takes the owner as well as the domain id, both from the match fetch_domain settled on.
Status fetch_domain_rows(const DbPool& pool, int64_t owner, int64_t domain_id, const std::string& server_id,
                         int64_t from, int64_t to, history::HistoryRowSink& out) {
  history::DomainHistoryQuery q;
  q.owner_uid = owner;
  q.domain_id = domain_id;
  q.server_id = server_id;
  q.order_by = "aCPU";
  q.from = from;
  q.to = to;
  q.step = 60;
  q.limit = 0;
  q.series = true;
  q.raw_only = true;
  return history::query_domain_history_into(pool, q, out);
}

std::optional<std::string> check_chart_size(uint32_t width, uint32_t height) {
  // The bounds come before the product: with unchecked 32-bit sizes, the multiplication below
  // could overflow even 64 bits.
  if (width < 1 || width > 10000) return "--width must be between 1 and 10000";
  if (height < 1 || height > 10000) return "--height must be between 1 and 10000";
  // Eight panels of the given height plus 170 pixels. The defaults give 550 * (8 * 120 + 170) =
  // 621,500 pixels.
  const uint64_t pixels = static_cast<uint64_t>(width) * (8ull * height + 170ull);
  // At 4 bytes a pixel, 67,108,864 pixels are 256 MiB and 262,144 pixels are one. A width of 10000
  // allows a height of 817 (67,060,000 pixels) but not 818 (67,140,000), and 10000 by 10000 is
  // reported as 3058 MiB.
  if (pixels > 67108864ull)
    return "Requested chart dimensions would allocate " + std::to_string(pixels / 262144) +
           " MiB (max 256 MiB); reduce --width and/or --height";
  return std::nullopt;
}

std::string chart_title(const ZelchartCli& cli, uint32_t target_uid, const std::optional<std::string>& domain_name,
                        int64_t domain_id) {
  if (cli.domain) {
    // Without a name from the rows, as when there are none, the selector is shown as typed, which
    // may be a docroot or an id.
    const std::string& name = domain_name ? *domain_name : *cli.domain;
    return "Domain " + name + " (" + std::to_string(domain_id) + ")";
  }
  // Root asking for an unknown user "bob" gets "ZEL 4294967295 (bob)".
  std::string title = "ZEL " + std::to_string(target_uid);
  if (cli.user) title += " (" + *cli.user + ")";
  return title;
}

int zelchart_main(int argc, const char* const* argv) {
  // Set before any output, so that a closed pipe ends the process instead of surfacing as a write
  // error.
  restore_default_sigpipe();
  setup_tool_logging(LogStream::Stderr, "warn");
  ZelchartCli cli;
  CLI::App app("Generate ZEL resource usage charts", "zelchart");
  app.set_version_flag("-V,--version", "3.0.0");
  add_u32_option(app, "--id", cli.id, "ZEL ID to chart (required)")->type_name("ID");
  app.add_option("-u,--user", cli.user, "Username to chart")->type_name("USER");
  app.add_option("--from", cli.from, "Start of time range (YYYY-MM-DD [HH:MM])")->type_name("FROM");
  app.add_option("--to", cli.to, "End of time range (YYYY-MM-DD [HH:MM])")->type_name("TO");
  // The default shown here is help text; the working one is the initialiser in ZelchartCli, and
  // the same holds for the other options with a default_str.
  app.add_option("-p,--period", cli.period, "Time period to display (e.g. 5m, 4h, 2d, today, yesterday)")
      ->type_name("PERIOD")
      ->default_str("1d");
  app.add_option("--server-id", cli.server_id, "Server ID filter")->type_name("SERVER_ID");
  app.add_option("-o,--output", cli.output, "Output file (default: /var/zel/info/<id>.svg)")->type_name("OUTPUT");
  app.add_option("--format", cli.format, "Output format: svg, png, html")->type_name("FORMAT")->default_str("svg");
  app.add_flag("--show-all", cli.show_all, "Show all resources (default: only CPU, Memory, IO)");
  app.add_option("--style", cli.style, "Chart style: admin or user (user style normalizes CPU to 100%)")
      ->type_name("STYLE")
      ->default_str("admin");
  app.add_option("--title", cli.title, "Chart title")->type_name("TITLE");
  add_u32_option(app, "--width", cli.width, "Width in pixels")->type_name("WIDTH")->default_str("550");
  add_u32_option(app, "--height", cli.height, "Height in pixels (per panel)")->type_name("HEIGHT")->default_str("120");
  app.add_option("--fault-style", cli.fault_style,
                 "Fault visualisation style: spikes (vertical avg\u2192limit lines) or overlay (dual Y-axis)")
      ->type_name("FAULT_STYLE")
      ->default_str("overlay");
  app.add_option("-r,--for-reseller", cli.for_reseller,
                 "Reseller name \u2014 verify user belongs to this reseller (used with --id)")
      ->type_name("FOR_RESELLER");
  app.add_option("--domain", cli.domain,
                 "Chart one isolated domain (name, docroot or id) instead of the account. Same selector "
                 "`zelinfo --domain` and `kolvarenix-statistics --domain` take")
      ->type_name("DOMAIN");
  // Returns a status when the run should stop at the command line; otherwise cli is filled and run
  // can rely on it.
  if (auto status = parse_tool_cli(app, argc, argv, std::cout, std::cerr)) return *status;
  // The caller's identity is read once here and passed down, so the checks in run all judge the
  // same one.
  return finish(run(cli, current_caller()), ErrorForm::MultiLine, std::cerr);
}

}  // namespace tessorim::zelchart
