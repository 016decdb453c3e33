// Keeps two programs (the daemon and the database tool) from running the
// migration chain on one database at the same time: a file lock beside an
// SQLite database, a named server lock on MySQL (GET_LOCK) and an advisory
// lock on PostgreSQL, each taken with a bounded wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/statements.hpp"

namespace tessorim {

// How long a program waits for another's migration run to finish.
inline constexpr std::chrono::milliseconds kMigrationLockWait{60000};

class MigrationLock {
 public:
  // Takes the lock, retrying for up to `wait`; CoreError::Migration when
  // another holder keeps it that long. An SQLite database without a file
  // needs no lock.
  static Result<MigrationLock> acquire(const DbPool& pool, std::chrono::milliseconds wait, Clock& clock);
  MigrationLock(MigrationLock&& other) noexcept;
  MigrationLock& operator=(MigrationLock&&) = delete;
  // Releases the lock.
  ~MigrationLock();

 private:
  MigrationLock() = default;
  UniqueFd fd_;                       // SQLite: the locked file
  std::optional<DbSession> session_;  // servers: the session that holds it
};

// The lock file of an SQLite database: its path with ".migrate.lock".
std::string migration_lock_path(const std::string& db_file);

}  // namespace tessorim
