// The backend of an open statistics database.
#pragma once

#include <string_view>

#include "core/config.hpp"

namespace tessorim {

// The three backends, in the order and with the tags of the settings'
// DbType: Sqlite 0, Mysql 1, Postgresql 2.
enum class DbKind { Sqlite = 0, Mysql = 1, Postgresql = 2 };

// The kind a pool opened for a settings backend has.
constexpr DbKind db_kind_for(DbType type) {
  switch (type) {
    case DbType::Mysql: return DbKind::Mysql;
    case DbType::Postgresql: return DbKind::Postgresql;
    case DbType::Sqlite: break;
  }
  return DbKind::Sqlite;
}

// "Sqlite", "Mysql" or "Postgresql".
constexpr std::string_view db_kind_name(DbKind kind) {
  switch (kind) {
    case DbKind::Mysql: return "Mysql";
    case DbKind::Postgresql: return "Postgresql";
    case DbKind::Sqlite: break;
  }
  return "Sqlite";
}

}  // namespace tessorim
