// The MySQL queries of an incident snapshot: the local server's running
// statements read with the control panel's access data, grouped by the
// panel login that owns each database user.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

#include "core/clock.hpp"
#include "db/engine/row_decode.hpp"
#include "plugins/helpers/cpapi_client.hpp"

namespace tessorim {

// One running statement: COMMAND, TIME in seconds, INFO (at most 4096 bytes).
using QueryRow = std::vector<std::string>;
// Login (database or panel) to its running statements.
using QueriesByLogin = std::map<std::string, std::vector<QueryRow>>;

enum class SqlSupportState { Unknown, Supported, Unsupported };
enum class SqlErrorState { None, Succeeded, Reported };

// What the snapshot keeps between passes; the snapshot saver owns one.
struct MySqlSnapshotState {
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
  std::map<std::string, std::string> login_map;
  std::set<std::string> seen_db_users;
  bool enabled = true;
  SqlSupportState support_state = SqlSupportState::Unknown;
  SqlErrorState error_state = SqlErrorState::None;
};

// Where the snapshot finds the panel, the clock and the local server.
struct MySqlSnapshotSource {
  CpapiClient* cpapi = nullptr;  // the process-wide client when null
  Clock* clock = nullptr;        // the real clock when null
  // Socket candidates and the uids that may own them; empty: the host's
  // fixed sockets and the "mysql" and "mariadb" users.
  std::vector<std::filesystem::path> socket_candidates;
  std::vector<uid_t> socket_owners;
  // Bounds on the connect and on each wait for the server, so a stuck
  // server cannot hold the snapshot run.
  unsigned connect_timeout_secs = 5;
  unsigned statement_timeout_secs = 10;
};

// The statement run on every pass.
inline constexpr const char* kProcesslistSql =
    "SELECT `ID`, `USER`, `HOST`, `DB`, `COMMAND`, `TIME`, `STATE`, LEFT(`INFO`, 4096) AS `INFO` "
    "FROM information_schema.PROCESSLIST WHERE `COMMAND` <> 'Sleep'";
// The login pairs are fetched again after this long at the latest.
inline constexpr std::chrono::seconds kLoginMapMaxAge{300};

// One process-list row (columns ID, USER, HOST, DB, COMMAND, TIME, STATE,
// INFO) as its database login and query row; none for a "Sleep" row or a
// short one. Values that do not read as text are empty; INFO that is not
// UTF-8 gets U+FFFD for its bad bytes and is cut to 4096 bytes.
std::optional<std::pair<std::string, QueryRow>> processlist_row(const std::vector<RawCell>& row);

// Panel login to its running statements; empty on every failure (logged
// once per change of state). Blocks until the statement has finished.
QueriesByLogin mysql_processlist_snapshot(MySqlSnapshotState& state, const MySqlSnapshotSource& source = {});

// Database logins turned into panel logins through the cached pairs,
// refreshed for new database users and when the pairs are old.
QueriesByLogin map_to_panel_users(MySqlSnapshotState& state, const QueriesByLogin& by_db_login,
                                  const MySqlSnapshotSource& source = {});

}  // namespace tessorim
