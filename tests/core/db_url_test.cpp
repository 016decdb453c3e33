#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/db_url.hpp"
#include "tests/core/foundation_temp_dir.hpp"

namespace tessorim {
namespace {

using testing::TempDir;

Config with(DbType type, std::string connect_string) {
  Config c = default_config();
  c.db_type = type;
  c.connect_string = std::move(connect_string);
  return c;
}

TEST(DatabaseUrl, PerBackendAndConnectStringForm) {
  struct Case {
    DbType type;
    const char* connect_string;
    const char* url;
  } cases[] = {
      {DbType::Sqlite, "ignored", "sqlite:/var/zel/tessorim2.db"},
      {DbType::Mysql, "localhost/tessorim2", "mysql://root@127.0.0.1:3306/tessorim2"},
      {DbType::Postgresql, "localhost/tessorim2", "postgres://root@localhost:5432/tessorim2"},
      {DbType::Mysql, "u:p@ss:w/rd@LocalHost/db", "mysql://u:p%40ss%3Aw%2Frd@127.0.0.1:3306/db"},
      {DbType::Mysql, "u:a%b c@h/db", "mysql://u:a%25b%20c@h:3306/db"},
      {DbType::Mysql, "u:p\u00e9@h/db", "mysql://u:p%C3%A9@h:3306/db"},
      {DbType::Mysql, "u:Az09-._~@h/db", "mysql://u:Az09-._~@h:3306/db"},
      {DbType::Mysql, "user@dbhost:3307/stats", "mysql://user:@dbhost:3307/stats"},
      {DbType::Mysql, "user:pw@dbhost", "mysql://user:pw@dbhost:3306/tessorim2"},
      {DbType::Mysql, "user:pw@dbhost:/x", "mysql://user:pw@dbhost:/x"},
      {DbType::Mysql, "user:pw@dbhost/", "mysql://user:pw@dbhost:3306/"},
      {DbType::Mysql, "user:pw@:3306/x", "mysql://user:pw@:3306/x"},
      {DbType::Postgresql, "pg:pw@LOCALHOST:6432/stats", "postgres://pg:pw@LOCALHOST:6432/stats"},
      {DbType::Postgresql, "db1:5433/stats", "postgres://root@db1:5433/stats"},
      {DbType::Mysql, "LocalHost:3308/a/b", "mysql://root@127.0.0.1:3308/a/b"},
      // A bare host name names the server (it used to be dropped silently).
      {DbType::Mysql, "dbhost", "mysql://root@dbhost:3306/tessorim2"},
      {DbType::Mysql, "dbhost:3310", "mysql://root@dbhost:3310/tessorim2"},
      {DbType::Mysql, "localhost", "mysql://root@127.0.0.1:3306/tessorim2"},
      {DbType::Postgresql, "pghost", "postgres://root@pghost:5432/tessorim2"},
      {DbType::Mysql, "", "mysql://root@127.0.0.1:3306/tessorim2"},
  };
  for (const auto& c : cases) EXPECT_EQ(database_url(with(c.type, c.connect_string)), c.url) << c.connect_string;

  Config c = with(DbType::Mysql, "u:pw@h");
  c.db_name = "other";
  EXPECT_EQ(database_url(c), "mysql://u:pw@h:3306/other");
  c = default_config();
  c.sqlite_db_path = "/srv/x y.db";
  EXPECT_EQ(database_url(c), "sqlite:/srv/x y.db");
}

TEST(DatabaseUrl, LocalhostMappingIsMysqlOnly) {
  EXPECT_EQ(mysql_localhost_to_ip("LOCALHOST", "mysql"), "127.0.0.1");
  EXPECT_EQ(mysql_localhost_to_ip("localhost", "postgres"), "localhost");
  EXPECT_EQ(mysql_localhost_to_ip("localhost.localdomain", "mysql"), "localhost.localdomain");
  EXPECT_EQ(percent_encode("a b/\xff"), "a%20b%2F%FF");
}

TEST(MysqlSocket, OnlyForMysqlOnLocalhost) {
  // Each of these never reaches the probe, so the host's own sockets do not matter.
  struct Case {
    DbType type;
    const char* connect_string;
  } cases[] = {
      {DbType::Postgresql, "localhost/x"}, {DbType::Sqlite, "localhost/x"}, {DbType::Mysql, "u:p@db1/x"},
      {DbType::Mysql, "u:p@:3306/x"},     {DbType::Mysql, "db1:3306/x"},   {DbType::Mysql, ""},
      {DbType::Mysql, "u:p@localhost.x"},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(mysql_socket_for_config(with(c.type, c.connect_string)).has_value()) << c.connect_string;
}

// Binds a Unix socket at `path`.
bool make_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(MysqlSocket, ProbeRefusesUntrustedCandidates) {
  TempDir dir;
  const uid_t me = ::geteuid();
  auto a = dir / "a";
  auto b = dir / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  ::chmod(a.c_str(), 0755);
  ::chmod(b.c_str(), 0755);
  ASSERT_TRUE(make_socket(a / "mysql.sock"));
  ASSERT_TRUE(make_socket(b / "mysqld.sock"));
  const std::vector<std::filesystem::path> both{a / "mysql.sock", b / "mysqld.sock"};

  EXPECT_EQ(find_mysql_socket_in(both, {me}), a / "mysql.sock");
  // Owned by someone not accepted.
  EXPECT_FALSE(find_mysql_socket_in(both, {me + 1}).has_value());
  // A group-writable directory is refused and the second candidate is tried.
  ::chmod(a.c_str(), 0775);
  EXPECT_EQ(find_mysql_socket_in(both, {me}), b / "mysqld.sock");
  ::chmod(b.c_str(), 0757);
  EXPECT_FALSE(find_mysql_socket_in(both, {me}).has_value());
  ::chmod(a.c_str(), 0755);
  ::chmod(b.c_str(), 0755);
  // A symbolic link to a socket, a regular file and a missing path are refused.
  std::filesystem::create_symlink(a / "mysql.sock", b / "link.sock");
  dir.write("b/file.sock", "");
  EXPECT_FALSE(find_mysql_socket_in({b / "link.sock", b / "file.sock", b / "none.sock"}, {me}).has_value());
  EXPECT_EQ(find_mysql_socket_in({b / "link.sock", b / "mysqld.sock"}, {me}), b / "mysqld.sock");
}

TEST(Hostname, IsNeverEmpty) {
  std::string name = hostname_or_localhost();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace tessorim
