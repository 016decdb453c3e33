/*
 * Deletes snapshot files and database rows that have outlived their retention. A run derives two
 * cutoffs from the tick's timestamp, one for account data and one for per-domain data, cleans the
 * snapshot folders first and then the tables under the reboot lock. Failures on files and account
 * tables are only logged and the work goes on; a per-domain table failure becomes the run's
 * status. Inside the snapshot directory, folders and files are addressed relative to open
 * descriptors, not by full path.
 */
#include "plugins/savers/history_cleaner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"
#include "plugins/builtin_table.hpp"
#include "plugins/savers/saver_sql.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_plugins::cleaners";
constexpr int64_t kDaySeconds = 86400;
// Snapshot folders hold files only; a deeper tree than this is not ours
// and is left in place rather than recursed into without bound.
constexpr int kMaxRemoveDepth = 16;

LogValue os_text(int code) { return log_display(os_error_text(code)); }

// Removes `name` below `parent` with all it holds, never following a
// symbolic link (links are removed as links). Fails with the first error.
Result<void, IoError> remove_tree_at(int parent, const std::string& name, int depth) {
  // The first call has depth 0, so folders at depths 0 to 16 are entered and anything deeper fails
  // with ELOOP.
  if (depth > kMaxRemoveDepth) return IoError::from_errno(ELOOP);
  // O_NOFOLLOW makes the open fail if the name is a symbolic link, even one put in place after the
  // caller's check.
  UniqueFd keep(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!keep.open()) return IoError::from_errno(errno);
  auto names = list_held_dir(keep.get());
  std::optional<IoError> first_error;
  if (!names.ok()) first_error = names.error();
  if (names.ok()) {
    for (const auto& entry : *names) {
      struct stat st {};
      std::optional<IoError> err;
      // AT_SYMLINK_NOFOLLOW reports a link to a directory as a link, so it goes to unlinkat and
      // its target is not entered. An entry that cannot be examined takes the same branch, and the
      // unlinkat error is the one recorded.
      if (::fstatat(keep.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        auto removed = remove_tree_at(keep.get(), entry, depth + 1);
        if (!removed.ok()) err = removed.error();
      } else if (::unlinkat(keep.get(), entry.c_str(), 0) != 0) {
        err = IoError::from_errno(errno);
      }
      // One stubborn entry does not stop the rest from being removed.
      if (err && !first_error) first_error = std::move(err);
    }
  }
  keep.reset();
  // Tried even after an earlier error. A leftover entry makes this fail as "not empty", and
  // keeping the first error reports the cause instead of that consequence.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && !first_error) first_error = IoError::from_errno(errno);
  if (first_error) return std::move(*first_error);
  return {};
}

// The time stamp of "<digits><suffix>", or none for any other name.
std::optional<int64_t> stamped_name(std::string_view name, std::string_view suffix) {
  // The name must be longer than the suffix: "1700000000.snapshot" gives 1700000000, a bare
  // ".snapshot" gives none.
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - suffix.size());
  // Checking the digits first rules out signs such as "-5"; parse_i64 then rejects numbers too
  // large for 64 bits.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  auto value = parse_i64(digits);
  if (!value.ok()) return std::nullopt;
  return *value;
}

// `name` is relative to the account's folder and `stamp` is the number parsed from it.
struct StampedFile {
  std::string name;
  int64_t stamp;
};

// Handles one account folder in three ways: with only old snapshots the whole folder goes, with at
// least one new snapshot just the old files go, and without snapshots old sidecars go and then the
// folder if that empties it. With a cutoff of 1000, snapshots 900 and 1000 remove the folder,
// while 900 and 1001 remove only the first file.
void clean_account_dir(int top, const std::filesystem::path& top_path, const std::string& name, int64_t cutoff,
                       SnapshotCleanCounts& counts) {
  const std::string dir_path = (top_path / name).string();
  auto listed = list_dir_at(top, name);
  if (!listed.ok()) {
    log_warn(kTarget, "HistoryCleaner: cannot list snapshot directory", {{"dir", log_display(dir_path)}});
    return;
  }
  std::vector<StampedFile> snapshots;
  std::vector<StampedFile> sidecars;
  for (const auto& entry : *listed) {
    if (auto ts = stamped_name(entry, ".snapshot"))
      snapshots.push_back({entry, *ts});
    else if (auto ts2 = stamped_name(entry, ".domains"))
      sidecars.push_back({entry, *ts2});
  }
  bool any_new = false;
  for (const auto& s : snapshots) any_new = any_new || s.stamp > cutoff;

  // The emptiness test matters because any_new is also false without snapshots, and such a folder
  // may still hold recent sidecars. Removing the tree takes sidecars and files with other names
  // along.
  if (!snapshots.empty() && !any_new) {
    auto removed = remove_tree_at(top, name, 0);
    if (removed.ok()) {
      // Counts as one directory; the files that went with it are not added to the file count.
      ++counts.directories;
    } else {
      log_warn(kTarget, "HistoryCleaner: cannot remove snapshot directory",
               {{"error", log_display(removed.error().display())}, {"dir", log_display(dir_path)}});
    }
    return;
  }

  // Files are removed relative to a descriptor of the folder opened
  // without following links, so a swapped-in link cannot redirect them.
  UniqueFd dir(::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.open()) {
    log_warn(kTarget, "HistoryCleaner: cannot list snapshot directory", {{"dir", log_display(dir_path)}});
    return;
  }
  auto remove_old = [&](const std::vector<StampedFile>& files, const char* failure) {
    for (const auto& f : files) {
      // A stamp equal to the cutoff counts as old, just as in the any_new test above. The two must
      // agree on which snapshots are old.
      if (f.stamp > cutoff) continue;
      if (::unlinkat(dir.get(), f.name.c_str(), 0) == 0) {
        ++counts.files;
      } else {
        log_warn(kTarget, failure,
                 {{"error", os_text(errno)}, {"file", log_display((top_path / name / f.name).string())}});
      }
    }
  };
  // A new snapshot remains in this case, so the folder itself must stay.
  if (!snapshots.empty()) {
    remove_old(snapshots, "HistoryCleaner: cannot remove snapshot file");
    remove_old(sidecars, "HistoryCleaner: cannot remove snapshot file");
    return;
  }
  remove_old(sidecars, "HistoryCleaner: cannot remove orphaned sidecar");
  dir.reset();
  // Listed again because recent sidecars or other files may be left. AT_REMOVEDIR refuses a folder
  // that is not empty, so a file arriving after this listing is not lost. A folder that stays is
  // not logged.
  auto again = list_dir_at(top, name);
  if (again.ok() && again->empty() && ::unlinkat(top, name.c_str(), AT_REMOVEDIR) == 0) ++counts.directories;
}

// The comparison is strict, so a row stamped exactly at the cutoff stays. The server_id condition
// leaves the rows of other servers sharing the table alone, and the parameters are bound in the
// order of the placeholders.
BoundQuery delete_older(const SqlDialect& dialect, std::string_view table, std::string_view column, int64_t cutoff,
                        const std::string& server_id) {
  uint32_t n = 1;
  std::string sql = "DELETE FROM " + std::string(table) + " WHERE " + std::string(column) + " < " +
                    dialect.placeholder(n);
  sql += " AND server_id = " + dialect.placeholder(n);
  return BoundQuery{std::move(sql), {SqlValue::Int(cutoff), SqlValue::Text(server_id)}};
}

}  // namespace

SnapshotCleanCounts clean_snapshot_files(const std::filesystem::path& snapshot_dir, int64_t cutoff) {
  SnapshotCleanCounts counts;
  auto cannot_list = [&](const IoError& err) {
    log_warn(kTarget, "HistoryCleaner: cannot list snapshot directory",
             {{"error", log_display(err.display())}, {"dir", log_display(snapshot_dir.string())}});
  };
  UniqueFd keep(::open(snapshot_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!keep.open()) {
    // A missing snapshot directory just means there is nothing to clean, so it is not logged.
    if (errno != ENOENT) cannot_list(IoError::from_errno(errno));
    return counts;
  }
  auto listed = list_held_dir(keep.get());
  if (!listed.ok()) {
    cannot_list(listed.error());
    return counts;
  }
  for (const auto& name : *listed) {
    // Only folders whose name parses as an unsigned 32-bit number are treated as account folders.
    if (!is_valid_utf8(name) || !parse_u32(name).ok()) continue;
    struct stat st {};
    // A symbolic link is skipped here even if it points to a directory.
    if (::fstatat(keep.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    clean_account_dir(keep.get(), snapshot_dir, name, cutoff, counts);
  }
  keep.reset();
  if (counts.files > 0 || counts.directories > 0) {
    log_info(kTarget, "HistoryCleaner: cleaned old snapshot files",
             {{"files", LogValue(counts.files)}, {"directories", LogValue(counts.directories)}});
  }
  return counts;
}

HistoryCleaner::HistoryCleaner(DbPool pool, HistoryCleanerSettings settings)
    : pool_(std::move(pool)), settings_(std::move(settings)) {
  // Per-domain data is never kept longer than account data: 90 domain days with 30 account days
  // become 30.
  settings_.keep_domain_days = std::min(settings_.keep_domain_days, settings_.keep_days);
}

// Deletes the account history in time windows starting at the oldest row, so no single statement
// has to cover the whole expired range.
void HistoryCleaner::clean_history(int64_t cutoff) {
  const SqlDialect dialect = pool_.dialect();
  uint32_t n = 1;
  BoundQuery oldest_query{"SELECT MIN(created) FROM " + std::string(schema::kHistory) +
                              " WHERE server_id = " + dialect.placeholder(n),
                          {SqlValue::Text(settings_.server_id)}};
  auto oldest = fetch_opt_i64_bound(pool_, oldest_query);
  if (!oldest.ok()) {
    log_warn(kTarget, "HistoryCleaner: failed to clean history table",
             {{"error", log_display(oldest.error().display())}});
    return;
  }
  // No rows, or none older than the cutoff: no DELETE is sent.
  if (!oldest->has_value() || **oldest >= cutoff) return;

  n = 1;
  std::string sql = "DELETE FROM " + std::string(schema::kHistory) + " WHERE created >= " + dialect.placeholder(n);
  sql += " AND created < " + dialect.placeholder(n);
  sql += " AND server_id = " + dialect.placeholder(n);
  uint64_t total = 0;
  for (int64_t start = **oldest; start < cutoff;) {
    // Windows are half-open, so one ends where the next begins and no row falls between them. With
    // a window of 3600, oldest 1000 and cutoff 9000, they are 1000 to 4600, 4600 to 8200 and 8200
    // to 9000, the last one shortened by the minimum.
    const int64_t end = std::min(start + kHistoryWindowSeconds, cutoff);
    auto deleted =
        execute_with(pool_, sql, {SqlValue::Int(start), SqlValue::Int(end), SqlValue::Text(settings_.server_id)});
    // Stops at the first failure. The next run asks for the oldest row again and so picks up what
    // is left.
    if (!deleted.ok()) {
      log_warn(kTarget, "HistoryCleaner: failed to clean history table",
               {{"error", log_display(deleted.error().display())}});
      return;
    }
    total += *deleted;
    start = end;
  }
  if (total != 0) log_info(kTarget, "HistoryCleaner: cleaned history table", {{"deleted", LogValue(total)}});
}

// A failure is logged and not returned, so execute() carries on with the next table.
void HistoryCleaner::clean_table(std::string_view table, std::string_view column, int64_t cutoff,
                                 const char* done_message, const char* failed_message) {
  const BoundQuery q = delete_older(pool_.dialect(), table, column, cutoff, settings_.server_id);
  auto deleted = execute_with(pool_, q.sql, q.params);
  if (!deleted.ok()) {
    log_warn(kTarget, failed_message, {{"error", log_display(deleted.error().display())}});
    return;
  }
  if (*deleted != 0) log_info(kTarget, done_message, {{"deleted", LogValue(*deleted)}});
}

// Unlike clean_table(), this returns the first error and leaves the remaining tables for the next
// run.
Status HistoryCleaner::clean_domain_tables(int64_t cutoff) {
  struct Step {
    std::string_view table;
    std::string_view column;
  };
  // The order must match `counts`, which the log line reads by index. Catalogue rows expire by
  // last_seen, so a domain that is still being refreshed stays however old it is.
  const Step steps[] = {{schema::kHistoryDomain, "created"},
                        {schema::kHistoryDomainX60, "created"},
                        {schema::kDomain, "last_seen"}};
  uint64_t counts[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    const BoundQuery q = delete_older(pool_.dialect(), steps[i].table, steps[i].column, cutoff, settings_.server_id);
    auto deleted = execute_with(pool_, q.sql, q.params);
    if (!deleted.ok()) {
      log_warn(kTarget, "HistoryCleaner: failed to clean per-domain tables",
               {{"error", log_display(deleted.error().display())}});
      return std::move(deleted).error();
    }
    counts[i] = *deleted;
  }
  if (counts[0] != 0 || counts[1] != 0 || counts[2] != 0) {
    log_info(kTarget, "HistoryCleaner: cleaned per-domain tables",
             {{"history", LogValue(counts[0])},
              {"x60", LogValue(counts[1])},
              {"catalogue", LogValue(counts[2])},
              {"keep_days", LogValue(settings_.keep_domain_days)}});
  }
  return {};
}

Status HistoryCleaner::execute(ZelData& data) {
  // Age is measured from the tick's timestamp, not from the clock. With a timestamp of 1000000 and
  // 10 days kept, the cutoff is 1000000 - 864000 = 136000.
  const int64_t now = data.timestamp;
  const int64_t cutoff = now - static_cast<int64_t>(settings_.keep_days) * kDaySeconds;
  const int64_t domain_cutoff = now - static_cast<int64_t>(settings_.keep_domain_days) * kDaySeconds;

  (void)clean_snapshot_files(settings_.snapshot_dir, cutoff);

  // Taken after the snapshot cleaning, so the lock covers only the database work.
  auto lock = RebootLock::acquire(settings_.lock);
  clean_history(cutoff);
  clean_table(schema::kHistoryX60, "created", cutoff, "HistoryCleaner: cleaned history_x60 table",
              "HistoryCleaner: failed to clean history_x60 table");
  clean_table(schema::kHistoryVex, "ts", cutoff, "HistoryCleaner: cleaned history_vex table",
              "HistoryCleaner: failed to clean history_vex table");
  clean_table(schema::kIncident, "incident_start_time", cutoff, "HistoryCleaner: cleaned incident table",
              "HistoryCleaner: failed to clean incident table");
  // The status is held until the lock has been released.
  Status domain = clean_domain_tables(domain_cutoff);
  if (lock) lock->release();
  return domain;
}

std::unique_ptr<Plugin> make_history_cleaner(const BuiltinContext& context) {
  if (context.db == nullptr) return nullptr;
  HistoryCleanerSettings settings;
  settings.server_id = context.config.server_id;
  settings.keep_days = context.config.keep_history_days;
  // The constructor still caps this value at keep_days.
  settings.keep_domain_days = effective_domain_retention_days(context.config);
  settings.snapshot_dir = paths::host_path(paths::kSnapshotsDir);
  settings.lock = RebootLockPolicy::host_default();
  return std::make_unique<HistoryCleaner>(*context.db, std::move(settings));
}

}  // namespace tessorim
