// The MySQL / MariaDB client adapter (MariaDB Connector/C).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/engine/connection.hpp"

namespace tessorim {

// Connection options parsed from "mysql://user:pass@host:port/db".
struct MysqlOptions {
  std::string host = "localhost";
  unsigned port = 3306;
  std::string user = "root";
  std::string password;
  std::string database;
  std::optional<std::string> socket;  // connect through this unix socket
  // Limits on one wait for the server's answer and on one write to it;
  // 0 keeps the client's default (no limit).
  unsigned read_timeout_secs = 0;
  unsigned write_timeout_secs = 0;
};

// Parses the URL (user, password and database percent-decoded). A URL
// the client cannot use gives "error with configuration: ...".
Result<MysqlOptions, std::string> parse_mysql_url(std::string_view url);

// Opens one connection; the connect time-out is `time_left` (at least 1 s).
OpenResult open_mysql_connection(const MysqlOptions& options, std::chrono::milliseconds time_left);

}  // namespace tessorim
