#include "db/engine/db_pool.hpp"

#include <atomic>

#include "core/db_url.hpp"
#include "core/host_paths.hpp"
#include "db/engine/mysql_connection.hpp"
#include "db/engine/pg_connection.hpp"
#include "db/engine/sqlite_connection.hpp"

namespace tessorim {

namespace {

Result<DbPool> open_pool(DbKind kind, ConnectionOpener opener, const PoolOptions& options, bool redact) {
  auto pool = std::make_shared<ConnectionPool>(std::move(opener), options);
  auto first = pool->open_first();
  if (!first.ok()) {
    pool->close();
    return CoreError::database(redact ? redact_db_url(first.error()) : first.error());
  }
  return DbPool(kind, std::move(pool));
}

// The MySQL pool: TCP first; a 1045 or 1130 refusal with a trusted local
// socket tries the socket with the same user, password and database.
// MariaDB reports some of the same refusals as 1698 (access denied without
// a usable password for that host), which counts as 1045.
Result<DbPool> open_mysql_pool(const std::string& url, const PoolOptions& options,
                               const std::optional<std::string>& socket) {
  auto parsed = parse_mysql_url(url);
  if (!parsed.ok()) return CoreError::database(redact_db_url(parsed.error()));
  MysqlOptions opts = parsed.value();
  // The server's error number of the last refused open, shared with the
  // opener that later acquisitions run as well.
  auto last_code = std::make_shared<std::atomic<int>>(0);
  auto opener = [opts, last_code](std::chrono::milliseconds left) {
    OpenResult r = open_mysql_connection(opts, left);
    if (!r.ok()) last_code->store(r.error().server_code);
    return r;
  };
  auto pool = std::make_shared<ConnectionPool>(opener, options);
  auto first = pool->open_first();
  if (first.ok()) return DbPool(DbKind::Mysql, std::move(pool));
  int server_code = last_code->load();
  pool->close();
  if ((server_code != 1045 && server_code != 1130 && server_code != 1698) || !socket)
    return CoreError::database(redact_db_url(first.error()));
  MysqlOptions via_socket = opts;
  via_socket.socket = *socket;
  return open_pool(
      DbKind::Mysql, [via_socket](std::chrono::milliseconds left) { return open_mysql_connection(via_socket, left); },
      options, true);
}

}  // namespace

Result<DbPool> connect_pool(const Config& config) { return connect_pool(config, PoolOptions{}); }

Result<DbPool> connect_pool(const Config& config, const PoolOptions& options) {
  std::string url = database_url(config);
  DbKind kind = db_kind_for(config.db_type);
  if (kind == DbKind::Sqlite) return connect_pool_url(kind, paths::host_path(config.sqlite_db_path).string(), options);
  std::optional<std::string> socket;
  if (kind == DbKind::Mysql) {
    if (auto s = mysql_socket_for_config(config)) socket = s->string();
  }
  return connect_pool_url(kind, url, options, socket);
}

Result<DbPool> connect_pool_url(DbKind kind, const std::string& target, const PoolOptions& options,
                                const std::optional<std::string>& mysql_socket) {
  switch (kind) {
    case DbKind::Sqlite:
      // SQLite errors never hold a URL, so their text passes unchanged.
      return open_pool(
          kind, [target, mode = options.sqlite_open](std::chrono::milliseconds) {
            return open_sqlite_connection(target, mode);
          },
          options, false);
    case DbKind::Postgresql: {
      auto checked = check_pg_url(target);
      if (!checked.ok()) return CoreError::database(redact_db_url(checked.error()));
      return open_pool(
          kind, [target](std::chrono::milliseconds left) { return open_pg_connection(target, left); }, options, true);
    }
    case DbKind::Mysql: return open_mysql_pool(target, options, mysql_socket);
  }
  return CoreError::database("unknown database kind");
}

Result<bool> sqlite_backing_file(const DbPool& pool) {
  if (pool.kind() != DbKind::Sqlite) return true;
  auto conn = pool.acquire();
  if (!conn.ok()) return CoreError::database(conn.error());
  auto r = (*conn)->query("SELECT file FROM pragma_database_list WHERE name = 'main'", {});
  if (!r.ok()) return CoreError::database(r.error());
  if (r->rows.empty() || r->rows[0].empty()) return CoreError::database(kNoRows);
  const RawCell& cell = r->rows[0][0];
  return cell.kind == CellKind::Text && !cell.text.empty();
}

std::string redact_db_url(std::string_view input) {
  std::string text(input);
  for (std::string_view scheme : {"mysql://", "postgres://", "postgresql://"}) {
    size_t search = 0;
    for (;;) {
      size_t found = text.find(scheme, search);
      if (found == std::string::npos) break;
      size_t a = found + scheme.size();
      // The user name is written unescaped and may itself hold '@', but
      // never ':'; the password is percent-encoded and holds neither '@'
      // nor white space. So the password runs from the first ':' to the
      // next '@', unless white space lies between (a host's port then).
      size_t colon = text.find(':', a);
      if (colon == std::string::npos) break;
      size_t at = text.find('@', colon);
      if (at == std::string::npos) break;
      if (text.find_first_of(" \t\r\n", colon) < at) {
        search = a;
        continue;
      }
      text.replace(colon + 1, at - colon - 1, "***");
      search = colon + 4;
    }
  }
  return text;
}

}  // namespace tessorim
