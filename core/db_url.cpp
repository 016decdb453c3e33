/*
 * Builds the database URL from the settings and, for a local MySQL server, finds its Unix socket;
 * it also percent-encodes text and reads the host name. SQLite needs only its file path, while the
 * other two backends take the connect string apart into user, password, host, port and database,
 * filling gaps with defaults. The socket search splits the same connect string on its own, so a
 * change in how the host is found has to be made in both places.
 */
#include "core/db_url.hpp"

#include <algorithm>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/host_paths.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits at the last ":"; without one the port is the default.
HostPort split_host_port(std::string_view host_and_port, std::string_view default_port) {
  size_t colon = host_and_port.rfind(':');
  if (colon == std::string_view::npos) return {host_and_port, default_port};
  return {host_and_port.substr(0, colon), host_and_port.substr(colon + 1)};
}

std::string root_url(std::string_view host_and_port, std::string_view database, std::string_view scheme,
                     std::string_view default_port) {
  HostPort hp = split_host_port(host_and_port, default_port);
  return std::string(scheme) + "://root@" + mysql_localhost_to_ip(hp.host, scheme) + ":" + std::string(hp.port) +
         "/" + std::string(database);
}

// The uid of a system user, looked up with the buffer size the system
// suggests for such lookups.
std::optional<uid_t> system_user_uid(const char* name) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buf(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // An unknown name is not an error to getpwnam_r: it returns 0 and leaves found null.
  if (::getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->pw_uid;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Taken as unsigned so that bytes above 127 shift to an index of 0 to 15; "@" (0x40) becomes
  // %40, and a multi-byte character is encoded byte by byte.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string mysql_localhost_to_ip(std::string_view host, std::string_view scheme) {
  // MySQL clients commonly take localhost to mean the Unix socket, so the address asks for TCP;
  // other schemes keep the name.
  if (scheme == "mysql" && ascii_iequals(host, "localhost")) return "127.0.0.1";
  return std::string(host);
}

std::string connect_string_to_url(std::string_view connect_string, std::string_view default_db,
                                  std::string_view scheme, std::string_view default_port) {
  // The last "@" and the first colon before it are the separators, so a password may contain both.
  // For example, u:p@x:y@db/stats gives user u, password p@x:y (encoded as p%40x%3Ay), host db and
  // database stats.
  size_t at = connect_string.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user_part = connect_string.substr(0, at);
    std::string_view server_part = connect_string.substr(at + 1);
    std::string_view user = user_part;
    std::string_view password;
    if (size_t colon = user_part.find(':'); colon != std::string_view::npos) {
      user = user_part.substr(0, colon);
      password = user_part.substr(colon + 1);
    }
    std::string_view host_and_port = server_part;
    std::string_view database = default_db;
    if (size_t slash = server_part.find('/'); slash != std::string_view::npos) {
      host_and_port = server_part.substr(0, slash);
      database = server_part.substr(slash + 1);
    }
    HostPort hp = split_host_port(host_and_port, default_port);
    return std::string(scheme) + "://" + std::string(user) + ":" + percent_encode(password) + "@" +
           mysql_localhost_to_ip(hp.host, scheme) + ":" + std::string(hp.port) + "/" + std::string(database);
  }
  if (size_t slash = connect_string.find('/'); slash != std::string_view::npos) {
    // No "@" means no credentials: the user is root, without a password.
    return root_url(connect_string.substr(0, slash), connect_string.substr(slash + 1), scheme, default_port);
  }
  // A bare host[:port] names the server; only an empty text falls back to
  // the local one.
  if (!connect_string.empty()) return root_url(connect_string, default_db, scheme, default_port);
  return std::string(scheme) + "://root@127.0.0.1:" + std::string(default_port) + "/" + std::string(default_db);
}

std::string database_url(const Config& config) {
  switch (config.db_type) {
    case DbType::Sqlite: return "sqlite:" + config.sqlite_db_path;
    case DbType::Mysql: return connect_string_to_url(config.connect_string, config.db_name, "mysql", "3306");
    case DbType::Postgresql:
      return connect_string_to_url(config.connect_string, config.db_name, "postgres", "5432");
  }
  // Reached only when db_type holds a value outside the enumerators.
  return "sqlite:" + config.sqlite_db_path;
}

std::optional<std::filesystem::path> mysql_socket_for_config(const Config& config) {
  if (config.db_type != DbType::Mysql) return std::nullopt;
  std::string_view cs = config.connect_string;
  std::string_view server;
  if (size_t at = cs.rfind('@'); at != std::string_view::npos) {
    server = cs.substr(at + 1);
  } else {
    // A bare host counts as the host, as in connect_string_to_url.
    server = cs;
  }
  server = server.substr(0, server.find('/'));
  if (size_t colon = server.rfind(':'); colon != std::string_view::npos) {
    // A text such as :3306 names no host, so no socket is looked for.
    if (colon == 0) return std::nullopt;
    server = server.substr(0, colon);
  }
  if (!ascii_iequals(server, "localhost")) return std::nullopt;
  return find_mysql_socket();
}

std::optional<std::filesystem::path> find_mysql_socket_in(const std::vector<std::filesystem::path>& candidates,
                                                          const std::vector<uid_t>& accepted_owners) {
  auto accepted = [&](uid_t uid) {
    return std::find(accepted_owners.begin(), accepted_owners.end(), uid) != accepted_owners.end();
  };
  for (const auto& candidate : candidates) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a socket fails the type test below.
    if (::lstat(candidate.c_str(), &st) != 0) continue;
    if (!S_ISSOCK(st.st_mode) || !accepted(st.st_uid)) continue;
    struct stat dir;
    if (::stat(candidate.parent_path().c_str(), &dir) != 0) continue;
    // Whoever can write the directory can replace the socket: 0775 & 022 is 020 and is refused,
    // while 0755 gives 0.
    if (!accepted(dir.st_uid) || (dir.st_mode & 022) != 0) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_mysql_socket() {
  // Root is accepted in any case; a user the system does not know adds no owner.
  std::vector<uid_t> owners{0};
  for (const char* name : {"mysql", "mariadb"}) {
    if (auto uid = system_user_uid(name)) owners.push_back(*uid);
  }
  return find_mysql_socket_in({paths::host_path(paths::kMysqlSocketLib), paths::host_path(paths::kMysqlSocketRun)},
                              owners);
}

std::optional<std::string> read_hostname() {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  // sysconf may return -1, so at least 255 is assumed, with one byte more for the terminator.
  std::vector<char> buf(static_cast<size_t>(std::max<long>(max, 255)) + 1, '\0');
  if (::gethostname(buf.data(), buf.size()) != 0) return std::nullopt;
  // gethostname need not terminate a name it had to cut.
  buf.back() = '\0';
  std::string name(buf.data());
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string hostname_or_localhost() { return read_hostname().value_or("localhost"); }

}  // namespace tessorim
