/*
 * Turns one process-list query into running statements per panel login. A pass gets access data
 * from the panel, connects, runs the query and groups the rows by database login;
 * map_to_panel_users then translates those logins through a map cached in the caller's state. The
 * same state remembers the last support and error condition, so a lasting failure to read the list
 * is logged once, not on every pass. The state is changed without a lock.
 */
#include "plugins/snapshots/mysql_snapshot.hpp"

#include "core/db_url.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/texts/debug_quote.hpp"
#include "core/texts/utf8.hpp"
#include "core/users.hpp"
#include "db/engine/mysql_connection.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::mysql_snapshot";
constexpr size_t kInfoMaxBytes = 4096;

CpapiClient& cpapi_of(const MySqlSnapshotSource& s) { return s.cpapi ? *s.cpapi : default_cpapi_client(); }
Clock& clock_of(const MySqlSnapshotSource& s) { return s.clock ? *s.clock : real_clock(); }

// Logs only on the change into Unsupported, so a different reason on a later pass stays silent
// until a query has succeeded in between.
void mark_unsupported(MySqlSnapshotState& state, std::initializer_list<LogField> fields) {
  if (state.support_state == SqlSupportState::Unsupported) return;
  state.support_state = SqlSupportState::Unsupported;
  log_info(kTarget, "SQL snapshot is not supported by this control panel", fields);
}

// Candidates and owners fall back separately: a source that gives only paths still gets the
// default owners. A user name that does not resolve is skipped.
std::optional<std::filesystem::path> local_socket(const MySqlSnapshotSource& s) {
  std::vector<std::filesystem::path> candidates = s.socket_candidates;
  if (candidates.empty())
    candidates = {paths::host_path(paths::kMysqlSocketLib), paths::host_path(paths::kMysqlSocketRun)};
  std::vector<uid_t> owners = s.socket_owners;
  if (owners.empty()) {
    for (const char* name : {"mysql", "mariadb"}) {
      auto uid = uid_for_username(name);
      if (uid.ok()) owners.push_back(uid.value());
    }
  }
  return find_mysql_socket_in(candidates, owners);
}

// A text cell as text; NULL, other kinds and invalid UTF-8 give "".
std::string cell_text(const RawCell& cell) {
  if (cell.kind != CellKind::Text || !is_valid_utf8(cell.text)) return "";
  return cell.text;
}

// A NULL or non-integer cell gives "", which keeps an unknown time distinct from 0 seconds.
std::string cell_integer(const RawCell& cell) {
  if (cell.kind == CellKind::Int) return std::to_string(cell.int_value);
  return "";
}

std::string cell_info(const RawCell& cell) {
  if (cell.kind != CellKind::Text) return "";
  std::string text = is_valid_utf8(cell.text) ? cell.text : utf8_lossy(cell.text);
  // The cut comes after the repair because U+FFFD takes three bytes and can lengthen the text. It
  // is also needed for valid text: LEFT in the query counts characters, so 4096 characters of four
  // bytes each arrive as 16384 bytes.
  if (text.size() > kInfoMaxBytes) text = std::string(utf8_truncate_bytes(text, kInfoMaxBytes));
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quote_debug(names[i]);
  return out + "]";
}

}  // namespace

std::optional<std::pair<std::string, QueryRow>> processlist_row(const std::vector<RawCell>& row) {
  // The highest index read below is 7, so eight cells are required.
  if (row.size() < 8) return std::nullopt;
  std::string command = cell_text(row[4]);
  if (command == "Sleep") return std::nullopt;
  return std::make_pair(cell_text(row[1]), QueryRow{std::move(command), cell_integer(row[5]), cell_info(row[7])});
}

QueriesByLogin mysql_processlist_snapshot(MySqlSnapshotState& state, const MySqlSnapshotSource& source) {
  if (!state.enabled) return {};
  auto access = cpapi_of(source).get_db_access();
  if (!access.ok()) {
    mark_unsupported(state, {{"error", log_display(access.error().message)}});
    return {};
  }
  const DbAccessInfo& info = access.value();
  if (info.status == "not_supported" || info.status == "no_access_data") {
    mark_unsupported(state, {{"error", info.error.value_or("")}});
    return {};
  }
  if (info.status != "ok") {
    mark_unsupported(state, {{"status", info.status}, {"error", info.error.value_or("")}});
    return {};
  }

  MysqlOptions options;
  options.user = info.login.value_or("root");
  options.password = info.pass.value_or("");
  options.host = info.host.value_or("localhost");
  options.read_timeout_secs = source.statement_timeout_secs;
  options.write_timeout_secs = source.statement_timeout_secs;
  if (options.host == "localhost") {
    if (auto socket = local_socket(source)) options.socket = socket->string();
  }
  // Without a login of its own the panel means the server's root account,
  // which is used only where the server checks the daemon's identity: its
  // local socket. Root over the network would need a built-in password.
  if (!info.login && !options.socket) {
    mark_unsupported(state, {{"error", info.error.value_or("no login given and no local MySQL socket for root")}});
    return {};
  }

  // Leaves support_state alone: a failed connect or query does not make the panel unsupported.
  // Logging resumes after a success sets Succeeded.
  const auto fail = [&](const std::string& error) {
    if (state.error_state != SqlErrorState::Reported) {
      state.error_state = SqlErrorState::Reported;
      log_warn(kTarget, "An error occurred while getting MySQL process list", {{"error", log_display(error)}});
    }
    return QueriesByLogin{};
  };
  auto connection = open_mysql_connection(options, std::chrono::seconds(source.connect_timeout_secs));
  if (!connection.ok()) return fail(connection.error().text);
  auto result = connection.value()->query(kProcesslistSql, {});
  // Closes the connection before the rows are grouped, so it is not held open during the panel
  // call that the mapping may make.
  connection.value().reset();
  if (!result.ok()) return fail(result.error());

  QueriesByLogin by_db_login;
  size_t total = 0;
  for (const auto& row : result.value().rows) {
    auto parsed = processlist_row(row);
    if (!parsed) continue;
    by_db_login[parsed->first].push_back(std::move(parsed->second));
    ++total;
  }
  if (state.support_state != SqlSupportState::Supported) {
    state.support_state = SqlSupportState::Supported;
    log_info(kTarget, "SQL snapshot is supported and operational");
  }
  state.error_state = SqlErrorState::Succeeded;
  std::vector<std::string> db_users;
  for (const auto& [login, rows] : by_db_login) db_users.push_back(login);
  log_debug(kTarget, "MySQL processlist raw results", {{"db_users", log_display(joined(db_users))}, {"total_queries", total}});

  QueriesByLogin by_panel = map_to_panel_users(state, by_db_login, source);
  std::vector<std::string> cp_users;
  for (const auto& [login, rows] : by_panel) cp_users.push_back(login);
  log_debug(kTarget, "MySQL queries mapped to CP users", {{"cp_users", log_display(joined(cp_users))}});
  return by_panel;
}

QueriesByLogin map_to_panel_users(MySqlSnapshotState& state, const QueriesByLogin& by_db_login,
                                  const MySqlSnapshotSource& source) {
  std::vector<std::string> new_users;
  // New means not seen at a successful refresh, rather than absent from the map. A login the panel
  // does not know is thus marked seen once and does not force a fetch on every pass.
  for (const auto& [login, rows] : by_db_login)
    if (state.seen_db_users.count(login) == 0) new_users.push_back(login);
  const auto now = clock_of(source).steady_now();
  // With a refresh at 100 s and no new logins, the map is reused at 399 s and fetched again at 400
  // s.
  const bool refresh = !new_users.empty() || !state.last_refresh || now - *state.last_refresh >= kLoginMapMaxAge;
  if (refresh) {
    if (!new_users.empty())
      log_debug(kTarget, "New database user(s) detected; refreshing dblogin\u2192cplogin map",
                {{"new_users", log_display(joined(new_users))}});
    auto pairs = cpapi_of(source).get_dblogin_cplogin_pairs();
    if (pairs.ok()) {
      // Map, time and seen logins change together, only on success. After a failure the old map
      // still serves, and the unchanged time and seen set let the next pass try again.
      state.login_map = std::move(pairs).value();
      state.last_refresh = now;
      state.seen_db_users.insert(new_users.begin(), new_users.end());
    } else {
      log_warn(kTarget, "Failed to refresh dblogin\u2192cplogin map", {{"error", log_display(pairs.error().message)}});
    }
  }
  QueriesByLogin by_panel;
  for (const auto& [login, rows] : by_db_login) {
    auto it = state.login_map.find(login);
    // Statements of a login without a panel owner are left out of the result.
    if (it == state.login_map.end()) continue;
    auto& list = by_panel[it->second];
    // Several database logins can share one panel login, so rows are appended rather than
    // assigned.
    list.insert(list.end(), rows.begin(), rows.end());
  }
  return by_panel;
}

}  // namespace tessorim
