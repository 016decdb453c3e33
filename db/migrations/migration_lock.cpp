#include "db/migrations/migration_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/texts/os_error.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/row_decode.hpp"

namespace tessorim {

namespace {

constexpr std::chrono::milliseconds kRetryEvery{100};
// The name (MySQL) and key (PostgreSQL) every program of the system uses.
// MySQL's named locks are server-wide, so the name carries the database:
// migrations of two databases on one server do not wait for each other.
// PostgreSQL's advisory locks already belong to one database. A lock name
// may hold at most 64 characters, so a long database name is cut there
// (two such databases then merely share the lock).
constexpr const char* kMysqlLockName = "LEFT(CONCAT('tessorim_schema_migrations.', DATABASE()), 64)";
constexpr const char* kPgLockKey = "7405521190632121346";

std::string busy_text(std::chrono::milliseconds wait) {
  return "another program is migrating the database: lock not obtained within " +
         std::to_string(wait.count() / 1000) + " seconds";
}

}  // namespace

std::string migration_lock_path(const std::string& db_file) { return db_file + ".migrate.lock"; }

MigrationLock::MigrationLock(MigrationLock&& other) noexcept
    : fd_(std::move(other.fd_)), session_(std::move(other.session_)) {
  other.session_.reset();
}

MigrationLock::~MigrationLock() {
  if (fd_.open()) {
    flock(fd_.get(), LOCK_UN);
    fd_.reset();
  }
  if (session_)
    (void)session_->fetch_rows(
        SqlDialect(session_->kind()).release_lock(kMysqlLockName, kPgLockKey, SqlDialect::LockScope::Session), {});
}

Result<MigrationLock> MigrationLock::acquire(const DbPool& pool, std::chrono::milliseconds wait, Clock& clock) {
  MigrationLock lock;
  auto deadline = clock.steady_now() + wait;
  if (pool.kind() == DbKind::Sqlite) {
    auto session = DbSession::open(pool);
    if (!session.ok()) return std::move(session).error();
    auto rows = session->fetch_rows("SELECT file FROM pragma_database_list WHERE name = 'main'", {});
    if (!rows.ok()) return std::move(rows).error();
    std::string file = rows->empty() ? "" : (*rows)[0][0].second;
    if (file.empty() || file == "NULL") return lock;  // private in-memory database
    std::string path = migration_lock_path(file);
    lock.fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.fd_.open()) return CoreError::migration("cannot open the migration lock " + path + ": " + os_error_text(errno));
    while (flock(lock.fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return CoreError::migration("cannot lock " + path + ": " + os_error_text(errno));
      if (clock.steady_now() >= deadline) return CoreError::migration(busy_text(wait));
      clock.sleep_for(kRetryEvery);
    }
    return lock;
  }
  auto session = DbSession::open(pool);
  if (!session.ok()) return std::move(session).error();
  // No wait on the server: the retries below keep to our deadline.
  const std::string sql = SqlDialect(pool.kind()).try_lock(kMysqlLockName, kPgLockKey, SqlDialect::LockScope::Session);
  auto taken = try_server_lock(*session, sql, clock, deadline, kRetryEvery);
  if (!taken.ok()) return std::move(taken).error();
  if (!*taken) return CoreError::migration(busy_text(wait));
  lock.session_.emplace(std::move(session).value());
  return lock;
}

}  // namespace tessorim
