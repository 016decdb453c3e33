// The SQLite client adapter and the settings of every SQLite connection.
#pragma once

#include <string>

#include "db/engine/connection.hpp"
#include "db/engine/connection_pool.hpp"

namespace tessorim {

// Opens `path` as `mode` says (read-write creating the file when missing,
// an existing file read-write, or read-only; never in memory, no shared
// cache), with foreign keys on, a 5-second lock wait and a cache of 100
// prepared statements (one binding over 1,000 values is kept only until
// its transaction ends, and the page cache is then emptied); then applies
// the PRAGMAs. A failed open carries the operating system's reason when
// there is one.
OpenResult open_sqlite_connection(const std::string& path, SqliteOpen mode = SqliteOpen::Create);

// The page cache and temporary store a connection is opened with; a read
// that changes them for its own while puts these back.
inline constexpr const char* kSqliteCacheSize = "PRAGMA cache_size = -16000";
inline constexpr const char* kSqliteTempStore = "PRAGMA temp_store = MEMORY";
// Connections sort on the reading thread alone (SQLite's default, which
// the connection PRAGMAs leave as it is).
inline constexpr const char* kSqliteSorterThreads = "PRAGMA threads = 0";

// Runs the six connection PRAGMAs (journal_mode DELETE, synchronous FULL,
// cache_size -16000, busy_timeout 5000, temp_store MEMORY, optimize) and
// logs each outcome; a failing PRAGMA never refuses the connection.
void apply_sqlite_pragmas(Connection& conn);

}  // namespace tessorim
