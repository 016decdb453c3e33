// The SQLite client adapter and the settings of every SQLite connection.
#pragma once

#include <string>

#include "db/engine/connection.hpp"

namespace tessorim {

// Opens `path` read-write, creating the file when missing (never in
// memory, no shared cache), with foreign keys on, a 5-second lock wait
// and a cache of 100 prepared statements; then applies the PRAGMAs.
OpenResult open_sqlite_connection(const std::string& path);

// Runs the six connection PRAGMAs (journal_mode DELETE, synchronous FULL,
// cache_size -16000, busy_timeout 5000, temp_store MEMORY, optimize) and
// logs each outcome; a failing PRAGMA never refuses the connection.
void apply_sqlite_pragmas(Connection& conn);

}  // namespace tessorim
