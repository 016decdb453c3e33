// The PostgreSQL client adapter (libpq).
#pragma once

#include <chrono>
#include <string>

#include "core/error.hpp"
#include "db/engine/connection.hpp"

namespace tessorim {

// Checks that libpq accepts the URL; "error with configuration: ..." when
// it does not.
Result<void, std::string> check_pg_url(const std::string& url);

// Opens one connection from a "postgres://" URL, spending at most
// `time_left` (libpq's own minimum of 2 s applies).
OpenResult open_pg_connection(const std::string& url, std::chrono::milliseconds time_left);

}  // namespace tessorim
