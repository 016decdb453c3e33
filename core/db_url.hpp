// The one database URL every program connects with, built from the
// settings' db_type, connect_string, db_name and sqlite_db_path; the local
// MySQL socket probe; and the host's own name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/config.hpp"

namespace tessorim {

// "sqlite:<path>", "mysql://user:pass@host:port/db" or
// "postgres://user:pass@host:port/db". Never fails.
std::string database_url(const Config& config);

// Turns user[:password]@host[:port][/database], host[:port]/database or a
// bare host[:port] into "<scheme>://...". The password is percent-encoded;
// nothing else is.
std::string connect_string_to_url(std::string_view connect_string, std::string_view default_db,
                                  std::string_view scheme, std::string_view default_port);

// "127.0.0.1" for a MySQL host "localhost" in any ASCII case; otherwise
// the host unchanged.
std::string mysql_localhost_to_ip(std::string_view host, std::string_view scheme);

// Every byte outside RFC 3986's unreserved set as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// The local MySQL socket when db_type is Mysql and the connect string's
// host is "localhost"; none otherwise.
std::optional<std::filesystem::path> mysql_socket_for_config(const Config& config);

// The first trusted MySQL server socket of the host, or none.
std::optional<std::filesystem::path> find_mysql_socket();

// The probe on explicit candidates and accepted owner uids: a candidate
// must be a socket (not a symbolic link) owned by an accepted uid, in a
// directory owned by one and writable by neither group nor others.
std::optional<std::filesystem::path> find_mysql_socket_in(const std::vector<std::filesystem::path>& candidates,
                                                          const std::vector<uid_t>& accepted_owners);

// The host name, or "localhost" when it cannot be had or is not UTF-8.
std::string hostname_or_localhost();

// The host name, or none when it cannot be had or is not UTF-8.
std::optional<std::string> read_hostname();

}  // namespace tessorim
