#include "cli/statistics/report_runner.hpp"

#include <algorithm>
#include <future>
#include <system_error>

#include "cli/frame/caller_identity.hpp"
#include "cli/frame/db_runner.hpp"
#include "cli/frame/error_reporting.hpp"
#include "db/history/domain_history.hpp"
#include "db/history/history_query.hpp"
#include "db/history/vex_history.hpp"
#include "cli/frame/host_checks.hpp"
#include "cli/statistics/report_document.hpp"
#include "cli/statistics/report_entries.hpp"
#include "cli/statistics/report_rows.hpp"
#include "cli/statistics/report_settings.hpp"
#include "cli/frame/vexctl_host.hpp"
#include "core/config.hpp"
#include "core/reseller_container.hpp"
#include "core/users.hpp"
#include "plugins/helpers/cpapi_client.hpp"
#include "plugins/helpers/user_index.hpp"
#include "plugins/helpers/vex_helper.hpp"

namespace tessorim::statistics {

namespace {

constexpr const char* kPermissionDenied = "Permission denied";

constexpr int64_t kDaySecs = 86400;

// Worker threads SQLite's sorter may use beside the reading thread for a
// summary: its GROUP BY sorts every history row of the range, which on a
// day of 10,000 accounts' raw rows took a quarter of the statement's time
// from the reading thread, for a few megabytes of memory in all.
constexpr uint32_t kSummarySorterThreads = 4;

bool is_reseller_container(int64_t id, uint32_t offset) {
  return id > static_cast<int64_t>(offset) && id != static_cast<int64_t>(kRootResellerContainer);
}

// Everything the query steps share.
struct Run {
  const Cli& cli;
  const Config& config;
  const ReportSettings& settings;
  const DbPool& pool;
  std::string server_id;  // the effective one
  int64_t now = 0;
  cli::ErrorReporting& reporting;
  Clock& clock;
  const cli::Caller& caller;

  const SingleScope* single() const { return std::get_if<SingleScope>(&settings.scope); }
  const IdsScope* ids() const { return std::get_if<IdsScope>(&settings.scope); }
  std::optional<std::vector<int64_t>> scope_ids() const {
    const IdsScope* s = ids();
    if (!s) return std::nullopt;
    return std::vector<int64_t>(s->ids.begin(), s->ids.end());
  }
};

cli::ToolResult<std::vector<history::HistoryRow>> history_rows(const Run& run) {
  if (!run.settings.history_flag) return std::vector<history::HistoryRow>{};
  const OrderSettings& order = run.settings.order;
  history::HistoryQuery q = ReportDefaults();
  if (const SingleScope* s = run.single()) q.id = s->id;
  q.server_id = run.server_id;
  q.order_by = std::string(history::order_by_alias(order.order_alias.value_or("acpu")));
  if (!run.single() && order.usage_column) q.by_usage = usage_filter(run.cli.percentage, *order.usage_column);
  if (!run.single() && run.cli.by_fault) q.by_fault = fault_filter(run.cli.threshold, *run.cli.by_fault);
  q.ids = run.scope_ids();
  q.from = run.settings.range.from;
  q.to = run.settings.range.to;
  q.step = run.settings.step;
  // A time series keeps its newest `limit` buckets, which the query cuts.
  // Otherwise the limit counts printed entries, after administrators,
  // uids out of range and reseller containers are dropped, so the query
  // takes none.
  q.limit = run.single() ? order.query_limit : 0;
  if (!run.single()) q.sorter_threads = kSummarySorterThreads;
  auto rows = history::history_show(run.pool, q);
  if (!rows.ok()) return cli::ToolError("Failed to query ZEL history", rows.error());
  return std::move(rows).value();
}

cli::ToolResult<std::vector<history::VexHistoryRow>> vex_rows(const Run& run) {
  if (!run.settings.vex_flag) return std::vector<history::VexHistoryRow>{};
  history::VexHistoryQuery q;
  q.server_id = run.server_id;
  q.from = run.settings.range.from;
  q.to = run.settings.range.to;
  Result<std::vector<history::VexHistoryRow>> rows = std::vector<history::VexHistoryRow>{};
  if (const SingleScope* s = run.single()) {
    q.uid = s->id;
    q.bucketed = true;
    q.step = run.settings.step;
    rows = history::query_vex_history(run.pool, q);
  } else {
    // One row per account over the whole range; ordering and the limit
    // are applied to these, so they count accounts.
    q.uids = run.scope_ids();
    rows = history::query_vex_history_grouped(run.pool, q);
  }
  if (!rows.ok()) return cli::ToolError("Failed to query vexator history", rows.error());
  return std::move(rows).value();
}

std::string retention_warning(uint32_t days) {
  return "per-domain data is retained for " + std::to_string(days) + (days == 1 ? " day" : " days") +
         ", shorter than the requested range, so the nested `domains` may cover less of it than the account "
         "figures do";
}

// Each owner's (or, in a series, bucket's) per-domain entries, by the key
// of the entry they nest in.
using DomainGroups = std::unordered_map<int64_t, std::vector<std::string>>;

cli::ToolResult<DomainGroups> domain_groups(const Run& run, const std::optional<history::DomainKey>& selected,
                                            const std::vector<const ReportRow*>& printed) {
  history::DomainHistoryQuery q;
  if (selected) {
    q.owner_uid = selected->first;
    q.domain_id = selected->second;
  } else if (const SingleScope* s = run.single()) {
    q.owner_uid = s->id;
  } else {
    std::vector<int64_t> owners;
    owners.reserve(printed.size());
    for (const ReportRow* r : printed) owners.push_back(r->key);
    q.owner_uids = std::move(owners);
  }
  q.server_id = run.server_id;
  q.order_by = std::string(history::order_by_alias(run.settings.order.order_alias.value_or("acpu")));
  q.from = run.settings.range.from;
  q.to = run.settings.range.to;
  q.step = run.settings.step;
  q.limit = 0;
  q.series = run.single() != nullptr;
  auto rows = history::query_domain_history(run.pool, q);
  if (!rows.ok()) return cli::ToolError("Failed to query per-domain history", rows.error());
  DomainGroups groups;
  if (rows.value().empty()) {
    cli::report_domain_usage_gap(run.settings.range.from, run.reporting.scope(), run.clock);
    return groups;
  }
  for (const history::HistoryRow& r : rows.value()) {
    int64_t key = 0;
    if (run.single()) {
      key = r.time_bucket;
    } else {
      if (!r.owner_uid) continue;
      key = *r.owner_uid;
    }
    groups[key].push_back(domain_entry_text(r, run.settings.columns));
  }
  return groups;
}

// The joined rows a report is made of, and the reseller containers' own
// rows outside a series.
struct ReportRows {
  std::vector<ReportRow> joined;
  std::vector<history::HistoryRow> resellers;
};

// The account rows without administrators, joined with their vexator rows;
// the reseller containers' rows go to `resellers`.
ReportRows join_accounts(const Run& run, std::vector<history::HistoryRow>& history,
                         std::vector<history::VexHistoryRow>& vex) {
  const Config& config = run.config;
  const uint32_t offset = reseller_container_offset(config.use_big_uids);
  const std::unordered_set<uint32_t> admins = admin_uids(
      [] {
        auto names = helpers::get_admins();
        return names.ok() ? std::optional<std::vector<std::string>>(std::move(names).value()) : std::nullopt;
      },
      [](std::string_view name) {
        auto uid = uid_for_username(name);
        return uid.ok() ? std::optional<uint32_t>(uid.value()) : std::nullopt;
      });
  const auto is_admin = [&](int64_t id) {
    return !admins.empty() && admins.contains(reseller_uid_from_container_id(id, config.use_big_uids));
  };
  ReportRows rows;
  std::vector<history::HistoryRow> accounts;
  accounts.reserve(history.size());
  for (history::HistoryRow& r : history) {
    if (is_admin(r.id)) continue;
    (is_reseller_container(r.id, offset) ? rows.resellers : accounts).push_back(std::move(r));
  }
  // Administrators stay hidden when they have vexator rows only.
  std::erase_if(vex, [&](const history::VexHistoryRow& r) { return is_admin(r.uid); });
  rows.joined = join_report_rows(accounts, vex, false, run.settings.order.vex_order);
  return rows;
}

// The history and vexator rows of the report, selected, ordered and joined.
cli::ToolResult<ReportRows> report_rows(const Run& run) {
  const OrderSettings& order = run.settings.order;
  const bool series = run.single() != nullptr;
  auto history_result = history_rows(run);
  if (!history_result.ok()) return std::move(history_result).error();
  std::vector<history::HistoryRow> history = std::move(history_result).value();
  auto vex_result = vex_rows(run);
  if (!vex_result.ok()) return std::move(vex_result).error();
  std::vector<history::VexHistoryRow> vex = std::move(vex_result).value();

  if (!series) {
    const bool by_io_usage = run.cli.by_usage && *run.cli.by_usage == "mysql_io";
    if (order.vex_usage) select_vex_rows_by_share(vex, by_io_usage, run.cli.percentage / 100.0);
    if (order.vex_order) order_vex_rows(vex, run.cli.order_by && *run.cli.order_by == "mysql_io");
  }
  restrict_report_rows(history, vex, order.vex_usage, order.usage_column.has_value() || run.cli.by_fault.has_value(),
                       series);
  if (series) return ReportRows{join_report_rows(history, vex, true, false), {}};
  return join_accounts(run, history, vex);
}

// The rows that become entries: in range, within the entry limit.
std::vector<const ReportRow*> printed_rows(const Run& run, const std::vector<ReportRow>& joined) {
  const Config& config = run.config;
  const uint32_t entry_limit = run.settings.order.entry_limit;
  const bool series = run.single() != nullptr;
  std::vector<const ReportRow*> printed;
  if (!series) {
    printed = filter_account_uids(joined, reseller_container_offset(config.use_big_uids),
                                  config.hide_zel_more_than_maxuid, read_uid_min(), read_uid_max());
  } else {
    for (const ReportRow& r : joined) printed.push_back(&r);
  }
  if (entry_limit != 0 && printed.size() > entry_limit) {
    // A series keeps its newest buckets (the vexator's may reach past the
    // history's), still oldest first; accounts the first in their order.
    if (series) printed.erase(printed.begin(), printed.end() - entry_limit);
    else printed.resize(entry_limit);
  }
  return printed;
}

// Who the printed rows belong to: the stored and system user names and
// the panel's records.
struct Owners {
  SystemNames system{username_for_uid};
  NameMap names;
  std::unordered_map<int64_t, UserInfo> infos;
  UserIndex index;
  // Each printed row's user name (none in a series), and the series'.
  std::vector<std::optional<std::string>> row_names;
  std::optional<std::string> series_name;

  SystemName system_name() {
    return [this](uint32_t uid) { return system(uid); };
  }
  const UserInfo* info_of(int64_t key) const {
    auto it = infos.find(key);
    return it == infos.end() ? nullptr : &it->second;
  }
};

// The stored user names of every uid an entry names.
Status read_user_names(const Run& run, const std::vector<const ReportRow*>& printed, const ReportRows& rows,
                       Owners& owners) {
  const bool use_big_uids = run.config.use_big_uids;
  std::vector<int64_t> uids;
  if (const SingleScope* s = run.single()) {
    uids.push_back(reseller_uid_from_container_id(s->id, use_big_uids));
  } else {
    for (const ReportRow* r : printed) uids.push_back(reseller_uid_from_container_id(r->key, use_big_uids));
    for (const history::HistoryRow& r : rows.resellers) uids.push_back(reseller_uid_from_container_id(r.id, use_big_uids));
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.empty() || (printed.empty() && rows.resellers.empty())) return {};
  auto got = query_user_names(run.pool, uids, run.server_id, owners.system_name());
  if (!got.ok()) return got.error();
  owners.names = std::move(got).value();
  return {};
}

// The panel's records of the printed accounts and the resellers; none when
// the panel does not answer.
void read_panel_records(const Run& run, const std::vector<const ReportRow*>& printed, const ReportRows& rows,
                        Owners& owners) {
  if (run.single() || (printed.empty() && rows.resellers.empty())) return;
  std::vector<int64_t> lookup;
  lookup.reserve(printed.size() + rows.resellers.size());
  for (const ReportRow* r : printed) lookup.push_back(r->key);
  for (const history::HistoryRow& r : rows.resellers)
    lookup.push_back(reseller_uid_from_container_id(r.id, run.config.use_big_uids));
  auto reply = helpers::lookup_users(lookup);
  if (!reply.ok()) return;
  owners.infos = user_info_map(reply.value().users);
  owners.index = index_users_by_name(reply.value().users);
}

std::optional<std::string> account_name(const Run& run, Owners& owners, int64_t id) {
  return lookup_account_name(id, run.config.use_big_uids, run.server_id, run.config.server_id, owners.names,
                             owners.system_name());
}

// The system names of the accounts, found on a thread of its own while
// the history statement runs: a report on the configured server names its
// accounts by the system user database, and one scan of it costs less
// than a lookup per account (each of which may read the whole database).
// A report of every account also looks up, beside the statement, the uids
// with history in the range that the scan did not list. Not valid when no
// names are needed or no thread can be started; every name is then looked
// up on its own afterwards.
using FoundNames = std::future<std::unordered_map<uint32_t, std::optional<std::string>>>;

std::unordered_map<uint32_t, std::optional<std::string>> find_names(const Run& run, bool every_account) {
  std::unordered_map<uint32_t, std::optional<std::string>> names = listed_usernames();
  if (!every_account) return names;
  auto ids = history::history_container_ids(run.pool, run.server_id, run.settings.range.from, run.settings.range.to);
  // The statement meets the same database and reports its failures.
  if (!ids.ok()) return names;
  std::vector<uint32_t> unlisted;
  for (int64_t id : ids.value()) {
    const uint32_t uid = reseller_uid_from_container_id(id, run.config.use_big_uids);
    if (!names.contains(uid)) unlisted.push_back(uid);
  }
  // The statement's reading thread and its sorter threads keep their CPUs:
  // lookups taking turns with them slow the report more than they save.
  for (auto& [uid, name] : system_names_of(unlisted, username_for_uid, system_name_workers(1 + kSummarySorterThreads)))
    names.emplace(uid, std::move(name));
  return names;
}

FoundNames start_finding_names(const Run& run) {
  if (run.single() || run.server_id != run.config.server_id) return {};
  const OrderSettings& order = run.settings.order;
  // Only when every account with history is printed are their names all
  // wanted; a report cut by a limit or a filter may name a few.
  const bool every_account = run.settings.history_flag && order.entry_limit == 0 && !order.usage_column &&
                             !run.cli.by_fault && !order.vex_usage && !run.ids();
  try {
    return std::async(std::launch::async, [&run, every_account] { return find_names(run, every_account); });
  } catch (const std::system_error&) {
    return {};
  }
}

cli::ToolResult<Owners> resolve_owners(const Run& run, const std::vector<const ReportRow*>& printed,
                                       const ReportRows& rows, FoundNames& found) {
  Owners owners;
  if (found.valid()) owners.system.take_listed(found.get());
  if (auto read = read_user_names(run, printed, rows, owners); !read.ok())
    return cli::ToolError("Failed to resolve user names from the users table", read.error());
  read_panel_records(run, printed, rows, owners);
  if (const SingleScope* s = run.single()) {
    owners.series_name = account_name(run, owners, s->id);
    return owners;
  }
  // Only a report on the configured server names accounts by the system
  // user database.
  if (run.server_id == run.config.server_id) {
    std::vector<uint32_t> uids;
    uids.reserve(printed.size());
    for (const ReportRow* r : printed) uids.push_back(reseller_uid_from_container_id(r->key, run.config.use_big_uids));
    owners.system.prefetch(uids);
  }
  owners.row_names.reserve(printed.size());
  for (const ReportRow* r : printed) owners.row_names.push_back(account_name(run, owners, r->key));
  return owners;
}

// The user name an account's MySQL limits are kept under.
std::optional<std::string> limits_user(const Owners& owners, const ReportRow& row, size_t i) {
  const UserInfo* info = owners.info_of(row.key);
  if (info && !info->username.empty()) return info->username;
  return owners.row_names[i];
}

// The vexator's current limits of the printed rows' users, by user name.
std::unordered_map<std::string, VexLimitPair> read_vex_limits(const Run& run,
                                                              const std::vector<const ReportRow*>& printed,
                                                              const Owners& owners) {
  std::unordered_map<std::string, VexLimitPair> limits;
  if (!run.settings.vex_flag || printed.empty()) return limits;
  std::vector<std::string> users;
  if (run.single()) {
    if (owners.series_name) users.push_back(*owners.series_name);
  } else {
    for (size_t i = 0; i < printed.size(); ++i)
      if (auto user = limits_user(owners, *printed[i], i)) users.push_back(*user);
  }
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  auto reply = helpers::get_vex_limits(users);
  if (reply.ok())
    for (const auto& [user, got] : reply.value())
      if (got.cpu && got.io) limits.emplace(user, VexLimitPair{*got.cpu, *got.io * 1024.0});
  return limits;
}

// The report's entries as text: the accounts' (or buckets') and the
// resellers'.
struct Entries {
  std::vector<std::string> rows;
  std::vector<std::string> resellers;
};

// `domains` nest in the first entry of their key.
Entries make_entries(const Run& run, const std::vector<const ReportRow*>& printed, const ReportRows& rows,
                     Owners& owners, DomainGroups& domains) {
  const std::unordered_map<std::string, VexLimitPair> vex_limits = read_vex_limits(run, printed, owners);
  const auto limits_of = [&](const std::optional<std::string>& user) -> std::optional<VexLimitPair> {
    if (!user) return std::nullopt;
    auto it = vex_limits.find(*user);
    return it == vex_limits.end() ? std::nullopt : std::optional<VexLimitPair>(it->second);
  };
  const bool series = run.single() != nullptr;
  EntryContext ctx;
  ctx.columns = &run.settings.columns;
  ctx.mysql = run.settings.vex_flag;
  ctx.series = series;
  ctx.step = run.settings.step;
  ctx.index = &owners.index;

  Entries out;
  out.rows.reserve(printed.size());
  for (size_t i = 0; i < printed.size(); ++i) {
    const ReportRow& row = *printed[i];
    std::vector<std::string> nested;
    const std::vector<std::string>* nested_in = nullptr;
    if (auto it = domains.find(row.key); it != domains.end()) {
      nested = std::move(it->second);
      domains.erase(it);
      nested_in = &nested;
    }
    if (series) {
      out.rows.push_back(account_entry_text(row, ctx, nullptr, false, limits_of(owners.series_name),
                                            owners.series_name, nested_in));
      continue;
    }
    out.rows.push_back(account_entry_text(row, ctx, owners.info_of(row.key), false,
                                          limits_of(limits_user(owners, row, i)), owners.row_names[i], nested_in));
  }
  out.resellers.reserve(rows.resellers.size());
  EntryContext reseller_ctx = ctx;
  reseller_ctx.mysql = false;
  for (const history::HistoryRow& r : rows.resellers) {
    ReportRow row{std::nullopt, r, r.id};
    const UserInfo* info = owners.info_of(reseller_uid_from_container_id(r.id, run.config.use_big_uids));
    const std::optional<std::string> name =
        info && info->username.empty() ? account_name(run, owners, r.id) : std::nullopt;
    out.resellers.push_back(account_entry_text(row, reseller_ctx, info, true, std::nullopt, name));
  }
  return out;
}

// The domain --domain selects, or the message that ends the report when
// it selects none or several.
struct DomainChoice {
  std::optional<history::DomainKey> key;
  std::optional<std::string> message;
};

cli::ToolResult<DomainChoice> choose_domain(const Run& run) {
  if (!run.cli.domain) return DomainChoice{};
  const std::string& domain = *run.cli.domain;
  std::optional<std::vector<int64_t>> owners;
  if (const SingleScope* s = run.single()) owners = std::vector<int64_t>{s->id};
  else owners = run.scope_ids();
  auto matches = history::resolve_domain(run.pool, run.server_id, domain, owners);
  if (!matches.ok()) return cli::ToolError("Failed to resolve --domain", matches.error());
  const auto& found = matches.value();
  if (found.empty())
    return DomainChoice{std::nullopt, "No domain matching '" + domain + "' (tried name, then docroot, then numeric id)"};
  if (found.size() > 1) {
    std::string uids;
    for (const auto& m : found) uids += (uids.empty() ? "" : ", ") + std::to_string(m.first);
    return DomainChoice{std::nullopt, "'" + domain + "' matches " + std::to_string(found.size()) +
                                          " domains, owned by uids " + uids +
                                          ". Narrow it with --id <uid>, or select the domain by name."};
  }
  return DomainChoice{found.front(), std::nullopt};
}

cli::ToolResult<std::string> write_document(const Run& run, Entries&& entries,
                                            const std::optional<std::string>& retention) {
  ReportDocument doc;
  doc.result = "success";
  doc.timestamp = run.now;
  if (run.single()) {
    doc.user = std::move(entries.rows);
  } else {
    doc.users = std::move(entries.rows);
    doc.resellers = std::move(entries.resellers);
  }
  doc.set_vexctl(cli::vexctl_list(run.caller));
  if (retention) doc.warning = doc.warning ? *doc.warning + "; " + *retention : *retention;
  return write_report_json(doc);
}

cli::ToolResult<std::string> build_report(const Run& run) {
  FoundNames found = start_finding_names(run);
  auto rows = report_rows(run);
  if (!rows.ok()) return std::move(rows).error();
  const std::vector<const ReportRow*> printed = printed_rows(run, rows.value().joined);
  auto owners = resolve_owners(run, printed, rows.value(), found);
  if (!owners.ok()) return std::move(owners).error();

  auto domain = choose_domain(run);
  if (!domain.ok()) return std::move(domain).error();
  if (domain.value().message) return message_document(*domain.value().message, run.now, run.caller);
  const std::optional<history::DomainKey>& selected = domain.value().key;

  // The per-domain entries are read before the entries are written, which
  // nest them.
  std::optional<std::string> retention;
  DomainGroups domains;
  if (run.settings.history_flag && !printed.empty() && (run.cli.with_domains || selected)) {
    const uint32_t days = effective_domain_retention_days(run.config);
    if (run.settings.range.from < run.now - static_cast<int64_t>(days) * kDaySecs) retention = retention_warning(days);
    auto groups = domain_groups(run, selected, printed);
    if (!groups.ok()) return std::move(groups).error();
    domains = std::move(groups).value();
  }
  Entries entries = make_entries(run, printed, rows.value(), owners.value(), domains);
  return write_document(run, std::move(entries), retention);
}

}  // namespace

history::HistoryQuery ReportDefaults() {
  history::HistoryQuery q;
  q.server_id = "localhost";
  q.order_by = "aCPU";
  q.from = 0;
  q.to = 0;
  q.step = 300;
  q.limit = 10;
  return q;
}

history::HistoryFilter usage_filter(uint32_t percentage, const std::string& column) {
  return {{column}, static_cast<double>(percentage) / 100.0};
}

history::HistoryFilter fault_filter(uint32_t threshold, const std::string& column) {
  return {{column}, static_cast<double>(threshold)};
}

cli::ToolResult<std::string> run_report(Cli cli, const cli::Caller& caller, Clock& clock) {
  const int64_t now = clock.unix_now();
  auto unit = read_time_unit(cli.time_unit);
  if (!unit.ok()) return std::move(unit).error();
  if (auto checked = check_choices(cli); !checked.ok()) return std::move(checked).error();

  auto loaded = load_config();
  // The report document carries one message and none of its causes, so
  // the reason goes into the message: an account owner who may not read
  // the settings learns why instead of a bare "Failed to load config".
  if (!loaded.ok()) return cli::ToolError("Failed to load config: " + loaded.error().display());
  const Config& config = loaded.value().config();
  // Kept to the end of the run, so a crash anywhere below is reported.
  cli::ErrorReporting reporting = cli::init_error_reporting(caller, config);

  if (!caller.initial_userns) return message_document(kPermissionDenied, now, caller);

  ReportSettings settings;
  settings.scope = decide_scope(
      cli, caller.uid, config.use_big_uids,
      [](std::string_view reseller) { return helpers::get_reseller_users(reseller); },
      [](std::string_view name) { return uid_for_username(name); });
  if (const auto* denied = std::get_if<DeniedScope>(&settings.scope)) return message_document(denied->message, now, caller);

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

  auto pool = cli::run_with_db(config, SqliteOpen::ReadOnly);
  if (!pool.ok()) return std::move(pool).error();

  const std::optional<std::string> server_id = cli::effective_server_id(config, cli.server_id, caller);
  if (!server_id) return message_document(kPermissionDenied, now, caller);

  Run run{cli, config, settings, pool.value(), *server_id, now, reporting, clock, caller};
  return build_report(run);
}

}  // namespace tessorim::statistics
