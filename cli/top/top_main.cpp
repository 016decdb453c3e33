#include "cli/top/top_main.hpp"

#include <iostream>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli/frame/tool_cli.hpp"
#include "cli/frame/tool_output.hpp"
#include "cli/top/top_document.hpp"
#include "cli/top/top_view.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim::top {

std::string reseller_denied_message(std::string_view value) {
  // The value comes from the command line: the document stays UTF-8.
  return "Permission denied. Reseller can view information only about himself. Option --for-reseller=" +
         utf8_lossy(value) + " is forbidden.";
}

namespace {

// Whether the document got out is checked once, where the program ends.
int print(std::ostream& out, const std::string& text, int status) {
  out << text << std::flush;
  return status;
}

// The permission-denied document's status when the caller may not look:
// outside the initial user namespace, or asking for a reseller it is not.
std::optional<int> refuse_caller(const Cli& cli, const cli::Caller& caller, TopHost& host, std::ostream& out) {
  if (!caller.initial_userns) {
    return print(out, permission_denied_document(kDeniedOutsideNamespace, host.now()), 1);
  }
  if (caller.uid != 0 && cli.for_reseller) {
    // A caller without a user entry has no name any value could equal:
    // the placeholder "unknown" must not let --for-reseller=unknown pass.
    const std::optional<std::string> name = host.username_for_uid(caller.uid);
    if (!name || *name != *cli.for_reseller) {
      return print(out, permission_denied_document(reseller_denied_message(*cli.for_reseller), host.now()), 1);
    }
  }
  return std::nullopt;
}

// The daemon-state document's status when the daemon does not run.
std::optional<int> report_daemon_down(TopHost& host, std::ostream& out) {
  switch (host.daemon_state()) {
    case DaemonState::Stopped:
      return print(out, daemon_state_document(kDaemonStopped, host.now()), 0);
    case DaemonState::Dead:
      return print(out, daemon_state_document(kDaemonDead, host.now()), 0);
    case DaemonState::Running:
      break;
  }
  return std::nullopt;
}

// The daemon's snapshot; a missing or unreadable one is empty and keeps
// the timestamp 0.0, so a daemon that wrote no top file is not shown as
// current data. One that cannot be parsed is an error.
cli::ToolResult<SavedTopData> read_saved(TopHost& host) {
  auto text = host.read_snapshot();
  if (!text.ok()) return SavedTopData{};
  auto parsed = parse_saved_top_data(*text);
  if (!parsed.ok()) return cli::ToolError("Failed to parse " + std::string(paths::kTopFile), parsed.error());
  return std::move(parsed).value();
}

// The control panel's answer for the uids in the snapshot, with which
// the accounts are named (its names first, then the host's own).
PanelUsers name_accounts(std::vector<TopUser>& users, TopHost& host, const RegularUserNames& system_names) {
  PanelUsers panel;
  if (!users.empty()) {
    std::vector<int64_t> uids;
    uids.reserve(users.size());
    for (const TopUser& u : users) uids.push_back(u.id);
    if (auto reply = host.lookup_users(uids); reply.ok()) panel = panel_users_from(*reply);
  }
  fill_usernames(users, panel, system_names);
  return panel;
}

// Whose accounts are shown: a reseller's, the caller's own, or all (root).
Scope shown_scope(const Cli& cli, const cli::Caller& caller, TopHost& host) {
  Scope scope;
  if (cli.for_reseller) {
    auto users = host.get_reseller_users(*cli.for_reseller);
    scope = reseller_scope(*cli.for_reseller, users.ok() ? *users : std::vector<std::string>{});
  } else if (caller.uid != 0) {
    scope.kind = Scope::Kind::Uid;
    scope.uid = caller.uid;
  }
  return scope;
}

// The database vexator's limits of the named accounts.
VexLimitsByUser vex_limits(const std::vector<TopUser>& users, TopHost& host) {
  std::vector<std::string> names;
  names.reserve(users.size());
  for (const TopUser& u : users)
    if (u.username != kNoName) names.push_back(u.username);
  auto got = host.get_vex_limits(names);
  return got.ok() ? std::move(got).value() : VexLimitsByUser{};
}

}  // namespace

int run_top(const Cli& cli, TopHost& host, std::ostream& out, std::ostream& err) {
  if (!cli.json) {
    err << kJsonRequired << "\n";
    return 1;
  }
  const cli::Caller caller = host.caller();
  if (auto refused = refuse_caller(cli, caller, host, out)) return *refused;
  if (auto down = report_daemon_down(host, out)) return *down;

  const bool root = caller.uid == 0;
  if (root || cli.for_reseller) host.touch_marker();
  const VexctlStatus vexctl = host.vexctl_status();
  const std::string mode = host.vex_mode();

  auto read = read_saved(host);
  if (!read.ok()) return cli::report_tool_error(read.error(), cli::ErrorForm::MultiLine, err);
  SavedTopData saved = std::move(read).value();

  const Config config = host.settings();
  drop_outside_uid_range(saved.users, config.hide_zel_more_than_maxuid, config.use_big_uids, host.uid_min(),
                         host.uid_max());
  const RegularUserNames system_names = host.system_names();
  const PanelUsers panel = name_accounts(saved.users, host, system_names);

  std::unordered_set<std::string> admins;
  if (root) {
    if (auto names = host.get_admins(); names.ok()) admins.insert(names->begin(), names->end());
  }

  const bool mysql_in_use = vexctl.state == "enabled" && !cli.hide_mysql;
  vexmon::VexFiguresByUser vexmon = host.read_vexmon_data();
  if (mysql_in_use) host.run_vexmon(vexmon);
  const Scope scope = shown_scope(cli, caller, host);
  const VexLimitsByUser limits = mysql_in_use ? vex_limits(saved.users, host) : VexLimitsByUser{};
  order_accounts(saved.users, cli.order_by, vexmon, system_names);

  Selection selection;
  selection.cli = &cli;
  selection.scope = &scope;
  selection.admins = &admins;
  selection.panel = &panel;
  selection.mysql_in_use = mysql_in_use;
  selection.vexmon = &vexmon;
  selection.mode = mode;
  selection.limits = &limits;
  std::vector<TopUser> shown = select_accounts(saved.users, selection);

  if (root) {
    name_resellers(saved.resellers, system_names, cli.for_reseller);
  } else {
    saved.resellers.clear();
  }
  if (cli.hide_mysql) hide_mysql(shown);

  UsageDocument doc;
  doc.vexctl = &vexctl;
  doc.mode = mode;
  doc.resellers = &saved.resellers;
  doc.timestamp = saved.timestamp;
  doc.users = &shown;
  return print(out, usage_document(doc), 0);
}

int top_main(int argc, const char* const* argv) {
  cli::restore_default_sigpipe();
  // The caller reads one document and nothing else: the shared code's log
  // events would otherwise reach standard error.
  install_logger(LogFilter::parse("off").value_or(LogFilter(LogLevel::Error)), {});
  Cli cli;
  if (auto status = parse_top_cli(argc, argv, cli, std::cout, std::cerr)) return *status;
  return run_top(cli, real_top_host(), std::cout, std::cerr);
}

}  // namespace tessorim::top
