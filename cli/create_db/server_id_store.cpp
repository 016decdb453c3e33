/*
 * Builds one UPDATE for each table in a fixed list and hands them to the engine as a single batch;
 * the caller rolls a move back by calling the same function with the two IDs swapped. The other
 * half makes new IDs: random_server_id collects 16 random bytes, and server_id_from_bytes turns
 * them into text without any randomness of its own, so equal bytes give equal IDs.
 */
#include "cli/create_db/server_id_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/error.hpp"
#include "core/files.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim::create_db {

const std::vector<std::string_view>& server_id_tables() {
  // The per-domain tables and the bursting events move too, so that no
  // history is left behind under an ID that no program reads any more.
  static const std::vector<std::string_view> kTables = {
      schema::kHistory,        schema::kHistoryX60,     schema::kHistoryVex,       schema::kIncident,
      schema::kServers,        schema::kUser,           schema::kDomain,           schema::kHistoryDomain,
      schema::kHistoryDomainX60, schema::kBurstingEvents};
  return kTables;
}

Status rewrite_server_id(const DbPool& pool, std::string_view old_id, std::string_view new_id) {
  const SqlDialect dialect = pool.dialect();
  std::vector<BoundQuery> batch;
  for (auto table : server_id_tables()) {
    uint32_t n = 1;
    std::string sql = "UPDATE " + std::string(table) + " SET server_id = " + dialect.placeholder(n);
    sql += " WHERE server_id = " + dialect.placeholder(n);
    // The values are bound in the order the placeholders stand in the text: the new ID for SET,
    // then the old one for WHERE.
    batch.push_back({std::move(sql), {SqlValue::Text(std::string(new_id)), SqlValue::Text(std::string(old_id))}});
  }
  auto r = execute_batch(pool, batch);
  if (!r.ok()) return std::move(r).error();
  return {};
}

std::string server_id_from_bytes(const unsigned char (&bytes)[16]) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = bytes[i];
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string uuid;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    uuid += kHex[b[i] >> 4];
    uuid += kHex[b[i] & 0x0F];
  }
  // The cut falls one digit past the first hyphen, so only bytes 0 to 3 and the high half of byte
  // 4 show: bytes 00 01 02 03 04 and so on give "00010203-0". The version and variant bits set
  // above lie in the part cut off.
  return uuid.substr(0, 10);
}

std::string random_server_id() {
  unsigned char bytes[16];
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  size_t got = 0;
  int err = fd.open() ? 0 : errno;
  while (fd.open() && got < sizeof(bytes)) {
    // A read may return fewer bytes than asked for, so each one continues at the offset reached so
    // far.
    ssize_t n = ::read(fd.get(), bytes + got, sizeof(bytes) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero here stands for an early end of file and selects that message below.
      err = n < 0 ? errno : 0;
      break;
    }
    got += static_cast<size_t>(n);
  }
  fd.reset();
  if (got < sizeof(bytes)) {
    std::string why = err ? IoError::from_errno(err).display() : std::string("unexpected end of file");
    std::fprintf(stderr, "Failed to read /dev/urandom: %s\n", why.c_str());
    std::exit(101);
  }
  return server_id_from_bytes(bytes);
}

}  // namespace tessorim::create_db
