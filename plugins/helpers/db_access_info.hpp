// The control-panel helper's answer on how to reach the panel's MySQL
// server ("db-access").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tessorim {

// The panel's verdict ("ok", "no_access_data", "not_supported", ...) and,
// when it has them, the login, password and host, or its error text.
struct DbAccessInfo {
  std::string status;
  std::optional<std::string> login;
  std::optional<std::string> pass;
  std::optional<std::string> host;
  std::optional<std::string> error;

  bool operator==(const DbAccessInfo&) const = default;
};

// Reads one DbAccessInfo (object or array form): `status` required, the
// others optional and nullable, a repeated key refused. The error text
// ends with " at line L column C".
Result<DbAccessInfo, std::string> read_db_access_info(std::string_view text);

}  // namespace tessorim
