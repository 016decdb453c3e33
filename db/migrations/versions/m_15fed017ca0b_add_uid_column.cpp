/*
 * Moves the vexator history from user names to uids and picks up again after an interrupted run.
 * migrate_history_vex_uid works out from two table probes and a column probe how far an earlier
 * run got, then renames the old table if needed and creates the new one. VexCopy reads the
 * set-aside table in pages, turns names into uids through a cache and inserts the rows on the same
 * session, inside one transaction. The set-aside table is dropped only once the copy has
 * succeeded, so its presence marks unfinished work.
 */
#include "db/migrations/versions/m_15fed017ca0b_add_uid_column.hpp"

#include <map>
#include <set>
#include <utility>

#include "core/log.hpp"
#include "core/texts/numbers.hpp"
#include "core/users.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/row_decode.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/migrations/probes.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_db::migrations::versions::m_15fed017ca0b_add_uid_column";
// The order here is the order in which copy_row binds its ten values; a new column also needs a
// new parameter there and a higher count in the row_placeholders call.
constexpr const char* kColumns =
    "ts, uid, server_id, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, limit_read_on_period_end, "
    "limit_write_on_period_end, cause_of_restrict";

// A column without a value is bound as NULL, not as 0, so the new table still tells "not recorded"
// from a real zero.
SqlValue opt_float(const TextRow& row, std::string_view col) {
  auto v = parse_opt_f64(text_row_value(row, col));
  return v ? SqlValue::Float(*v) : SqlValue::Null();
}

SqlValue opt_int(const TextRow& row, std::string_view col) {
  auto v = parse_opt_i64(text_row_value(row, col));
  return v ? SqlValue::Int(*v) : SqlValue::Null();
}

class VexCopy {
 public:
  VexCopy(DbSession& session, std::string server_id, const VexMigrationSeams& seams)
      : s_(session), server_id_(std::move(server_id)), seams_(seams) {
    DbKind kind = session.kind();
    std::string table(schema::kHistoryVex);
    insert_ = insert_ignoring_duplicates(kind, table, kColumns, row_placeholders(kind, 10, 0));
    uint32_t n = 1;
    std::string first = next_placeholder(kind, n);
    std::string second = next_placeholder(kind, n);
    uid_query_ = "SELECT uid FROM " + std::string(schema::kUser) + " WHERE user_name = " + first +
                 " AND server_id = " + second;
  }

  // Kept out of the constructor because apply_row_limit can fail and a constructor cannot return a
  // Status. Call it once, before copy_all: a second call would add the limit to an already limited
  // query.
  Status prepare() {
    auto limited = apply_row_limit(uid_query_, 1);
    if (!limited.ok()) return std::move(limited).error();
    uid_query_ = std::move(limited).value();
    return {};
  }

  Status copy_all(uint64_t page_size) {
    uint64_t offset = 0;
    for (;;) {
      // OFFSET paging needs the same order on each fetch, hence the ORDER BY; without it rows
      // could be read twice or missed between pages. The copy writes only to the new table, so the
      // offsets do not shift.
      std::string page = "SELECT ts, username, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, "
                         "limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict, server_id FROM " +
                         std::string(kHistoryVexAside) + " ORDER BY ts, username, server_id LIMIT " +
                         std::to_string(page_size) + " OFFSET " + std::to_string(offset);
      auto rows = s_.fetch_rows(page, {});
      if (!rows.ok()) return std::move(rows).error();
      if (rows->empty()) break;
      for (const auto& row : *rows)
        if (auto st = copy_row(row); !st.ok()) return st;
      // Counts source rows, skipped ones included. With 2500 rows and a page size of 1000 the
      // offsets are 0, 1000 and 2000, and the last page's 500 rows end the loop; with exactly 2000
      // rows a third, empty fetch ends it.
      offset += rows->size();
      if (rows->size() < page_size) break;
    }
    return {};
  }

  uint64_t copied() const { return copied_; }
  uint64_t skipped() const { return skipped_; }

 private:
  Status copy_row(const TextRow& row) {
    auto username = text_row_value(row, "username");
    auto row_server = text_row_value(row, "server_id");
    if (!username || !row_server) {
      ++skipped_;
      return {};
    }
    // The server is part of the key because the same user name may have a different uid on another
    // server.
    auto key = std::make_pair(*username, *row_server);
    int64_t uid = 0;
    if (auto it = cache_.find(key); it != cache_.end()) {
      uid = it->second;
    } else {
      uid = resolve_uid(*username, *row_server);
      if (uid <= 0) {
        log_warn(kTarget, "Can't obtain uid for user during history_vex migration",
                 {{"username", LogValue(*username)}, {"server_id", LogValue(*row_server)}});
        // The failure is cached as well, so a name without a uid is looked up and warned about
        // once: 500 such rows give one warning and 500 skipped.
        uid = -1;
      }
      cache_[key] = uid;
    }
    if (uid <= 0) {
      ++skipped_;
      return {};
    }
    auto ts = parse_i64(text_row_value(row, "ts").value_or(""));
    std::vector<SqlValue> params = {
        SqlValue::Int(ts.ok() ? ts.value() : 0),
        SqlValue::Int(uid),
        SqlValue::Text(*row_server),
        opt_float(row, "sum_cpu"),
        opt_float(row, "sum_write"),
        opt_float(row, "sum_read"),
        opt_int(row, "limit_cpu_on_period_end"),
        opt_int(row, "limit_read_on_period_end"),
        opt_int(row, "limit_write_on_period_end"),
        opt_int(row, "cause_of_restrict"),
    };
    auto inserted = s_.execute_with(insert_, params);
    if (!inserted.ok()) return std::move(inserted).error();
    // After a commit whose DROP did not go through, the next run also lands here, since the rows
    // are already in the new table.
    if (inserted.value() == 0) {
      // Another name of the same account already filled this period's row;
      // the first row stands, and the pair is reported once.
      if (merged_.insert(key).second)
        log_warn(kTarget, "history_vex rows of two user names resolve to one uid; keeping the first row",
                 {{"username", LogValue(*username)}, {"server_id", LogValue(*row_server)}, {"uid", LogValue(uid)}});
      ++merged_rows_;
    }
    // Rows whose insert was ignored count too: three source rows, two of them colliding, give a
    // count of 3 with 2 rows stored.
    ++copied_;
    if (seams_.after_row) return seams_.after_row(copied_);
    return {};
  }

  // Returns 0 for "no uid", so uid 0 itself can never be a result. The host's user database is
  // asked only for rows of this server, as it knows nothing of other servers' accounts; a miss
  // there falls back to the user table.
  int64_t resolve_uid(const std::string& username, const std::string& row_server) {
    if (row_server == server_id_) {
      auto lookup = seams_.uid_for_username ? seams_.uid_for_username(username) : uid_for_username(username);
      if (lookup.ok() && lookup.value() != 0) return lookup.value();
    }
    auto rows = s_.fetch_rows(uid_query_, {SqlValue::Text(username), SqlValue::Text(row_server)});
    if (!rows.ok() || rows->empty()) return 0;
    auto value = text_row_value((*rows)[0], "uid");
    if (!value) return 0;
    auto uid = parse_u32(*value);
    if (!uid.ok()) return 0;
    return uid.value();
  }

  DbSession& s_;
  std::string server_id_;
  // Held by reference, like the session: both must outlive this object.
  const VexMigrationSeams& seams_;
  std::string insert_;
  std::string uid_query_;
  std::map<std::pair<std::string, std::string>, int64_t> cache_;
  std::set<std::pair<std::string, std::string>> merged_;
  uint64_t copied_ = 0;
  uint64_t skipped_ = 0;
  uint64_t merged_rows_ = 0;
};

}  // namespace

// Four states are told apart: neither table (create and finish), current shape alone (already
// done), old shape alone (rename, then copy), and a set-aside table with the new one missing or in
// its current shape (copy again). An old-shape table next to a set-aside one is an error, because
// either may hold the only copy of its rows.
Status migrate_history_vex_uid(const DbPool& pool, const std::string& server_id, uint64_t page_size,
                               const VexMigrationSeams& seams) {
  const std::string table(schema::kHistoryVex);
  auto exists = table_exists(pool, table);
  if (!exists.ok()) return std::move(exists).error();
  auto aside = table_exists(pool, kHistoryVexAside);
  if (!aside.ok()) return std::move(aside).error();

  if (!exists.value() && !aside.value()) {
    log_info(kTarget, "history_vex absent — creating at post-migration shape", {{"table", LogValue(table)}});
    return create_history_vex_table(pool);
  }
  if (exists.value()) {
    auto has_username = column_exists(pool, table, "username");
    if (!has_username.ok()) return std::move(has_username).error();
    if (!has_username.value()) {
      if (!aside.value()) {
        log_info(kTarget, "history_vex already lacks `username` — migration 15fed017ca0b already applied",
                 {{"table", LogValue(table)}});
        return {};
      }
      // An earlier run set the old table aside and did not finish the
      // copy: its rows are all still there, so the copy starts again.
      log_info(kTarget, "history_vex migration (15fed017ca0b) resuming from the set-aside table",
               {{"table", LogValue(std::string(kHistoryVexAside))}});
    } else {
      if (aside.value())
        return CoreError::migration("both " + table + " with a username column and " +
                                    std::string(kHistoryVexAside) + " exist; refusing to overwrite either");
      auto moved = execute_sql(pool, "ALTER TABLE " + table + " RENAME TO " + std::string(kHistoryVexAside));
      if (!moved.ok()) return std::move(moved).error();
    }
  }
  // Also reached when resuming, because an earlier run may have stopped between the rename and
  // this step.
  if (auto made = create_history_vex_table(pool); !made.ok()) return made;

  auto session = DbSession::open(pool);
  if (!session.ok()) return std::move(session).error();
  VexCopy copy(*session, server_id, seams);
  if (auto st = copy.prepare(); !st.ok()) return st;
  if (auto st = session->begin(); !st.ok()) return st;
  // A page size of 0 is raised to 1: LIMIT 0 would return no rows, the copy would end at once as a
  // success, and the old rows would then be dropped uncopied.
  if (auto st = copy.copy_all(page_size == 0 ? 1 : page_size); !st.ok()) return st;  // rolled back by the session
  const std::string drop = "DROP TABLE " + std::string(kHistoryVexAside);
  if (pool.kind() == DbKind::Mysql) {
    // MySQL commits before any DDL; commit first so the copy is explicit.
    if (auto st = session->commit(); !st.ok()) return st;
    // If this fails the copy is already committed; the next run finds the set-aside table, copies
    // again with duplicates ignored, and retries the drop.
    auto dropped = session->execute_with(drop, {});
    if (!dropped.ok()) return std::move(dropped).error();
  } else {
    // SQLite and PostgreSQL drop the set-aside table in the same
    // transaction: the copy and the drop take effect together.
    auto dropped = session->execute_with(drop, {});
    if (!dropped.ok()) return std::move(dropped).error();
    if (auto st = session->commit(); !st.ok()) return st;
  }
  log_info(kTarget, "history_vex migration (15fed017ca0b) complete",
           {{"copied", LogValue(copy.copied())}, {"skipped", LogValue(copy.skipped())}});
  return {};
}

}  // namespace tessorim
