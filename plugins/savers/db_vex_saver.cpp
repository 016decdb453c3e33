#include "plugins/savers/db_vex_saver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"
#include "core/users.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::savers";
constexpr std::string_view kColumns =
    "ts, uid, server_id, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, limit_read_on_period_end, "
    "limit_write_on_period_end, cause_of_restrict";
constexpr size_t kWidth = 10;
constexpr double kMiB = 1048576.0;

// Truncation toward zero, saturating at the 64-bit bounds, NaN as 0.
int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t at = line.find(';');
    fields.push_back(line.substr(0, at));
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 1);
  }
  return fields;
}

std::optional<VexStatsLine> parse_line(std::string_view line, int64_t ts) {
  const std::vector<std::string_view> f = split_fields(line);
  if (f.size() < 5) return std::nullopt;
  VexStatsLine out;
  out.username = std::string(f[0]);
  out.ts = ts;
  auto cpu = parse_f64(f[2]);
  auto write = parse_f64(f[3]);
  auto read = parse_f64(f[4]);
  if (!cpu.ok() || !write.ok() || !read.ok()) return std::nullopt;
  out.cpu = cpu.value();
  out.write = write.value();
  out.read = read.value();
  int64_t* const targets[] = {&out.limit_cpu, &out.limit_read, &out.limit_write, &out.cause_of_restrict};
  for (size_t i = 0; i < 4; ++i) {
    const size_t index = 9 + i;  // fields 10 to 13
    if (index >= f.size()) break;
    auto v = parse_i64(f[index]);  // an empty field fails too
    if (!v.ok()) return std::nullopt;
    *targets[i] = v.value();
  }
  if (f.size() >= 14) {
    auto v = parse_i64(f[13]);
    if (!v.ok()) return std::nullopt;
    out.uid = v.value();
  }
  return out;
}

// A statistics file of the directory listing, and how many rows it gave.
struct StatsFile {
  std::filesystem::path path;
  size_t rows = 0;
};

// The statistics files consumed this tick and the lines read from them.
struct StatsReading {
  std::vector<StatsFile> consumed;
  std::vector<VexStatsLine> lines;
  std::vector<size_t> line_file;  // index into `consumed` of each line
};

// Reads every statistics file present now; none when the folder cannot
// be listed. A file that is not UTF-8 is consumed without lines; one that
// cannot be read stays for the next tick.
std::optional<StatsReading> read_stats_files(const std::filesystem::path& dir) {
  auto names = list_dir(dir);
  if (!names.ok()) return std::nullopt;
  StatsReading out;
  for (const std::string& name : names.value()) {
    auto ts = vex_stats_file_timestamp(name);
    const std::filesystem::path path = dir / name;
    std::error_code type_ec;
    if (!ts || !std::filesystem::is_regular_file(path, type_ec)) continue;
    auto text = read_utf8_file(path);
    if (!text.ok()) {
      const IoError& err = text.error();
      if (err.code() == 0 && err.display() == kInvalidUtf8Stream) {
        log_error(kTarget, "Vexator stats file is not valid UTF-8; discarding",
                  {{"path", log_display(path.string())}, {"error", log_display(err.display())}});
        out.consumed.push_back({path, 0});
      } else {
        log_warn(kTarget, "Failed to read vexator stats file; will retry next tick",
                 {{"path", log_display(path.string())}, {"error", log_display(err.display())}});
      }
      continue;
    }
    parse_vex_stats(text.value(), *ts, out.lines);
    out.line_file.resize(out.lines.size(), out.consumed.size());
    out.consumed.push_back({path, 0});
  }
  return out;
}

// The consumed files in listing order whose rows are done with (`done`
// holds one mark per file); all of them without marks.
std::vector<std::filesystem::path> removable_files(const std::vector<StatsFile>& consumed,
                                                   const std::vector<bool>& done = {}) {
  std::vector<std::filesystem::path> out;
  for (size_t i = 0; i < consumed.size(); ++i)
    if (done.empty() || done[i]) out.push_back(consumed[i].path);
  return out;
}

// The lines of regular users as history rows, cycle-record entries and
// monitoring figures.
struct UserRows {
  std::vector<VexHistoryRow> rows;
  std::vector<size_t> row_file;  // index into the reading's files of each row
  std::vector<DbVexEntry> entries;
  DbVexQmMap qm;
};

// Resolves each line's user; lines of unknown users and of uids outside
// the regular-user range are dropped. Counts each kept row on its file.
UserRows resolve_users(StatsReading& reading, const VexUserLookup& users) {
  const uint32_t uid_min = users.uid_min();
  std::map<std::string, std::optional<uint32_t>, std::less<>> looked_up;
  UserRows out;
  for (size_t i = 0; i < reading.lines.size(); ++i) {
    const VexStatsLine& line = reading.lines[i];
    int64_t uid = 0;
    if (line.uid && *line.uid > 0) {
      uid = *line.uid;
    } else {
      auto cached = looked_up.find(line.username);
      if (cached == looked_up.end()) {
        auto found = users.uid_for_username(line.username);
        cached = looked_up.emplace(line.username, found.ok() ? std::optional<uint32_t>(found.value()) : std::nullopt)
                     .first;
      }
      if (!cached->second) continue;
      uid = *cached->second;
    }
    // uids are 32-bit: a larger number names no user and would alias
    // another uid in the monitoring map.
    if (uid > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) continue;
    if (static_cast<uint64_t>(uid) < uid_min) continue;
    out.rows.push_back({line, uid});
    out.row_file.push_back(reading.line_file[i]);
    reading.consumed[reading.line_file[i]].rows += 1;
    out.entries.push_back({line.username, line.cpu, line.read, line.write});
    out.qm.insert_or_assign(static_cast<uint32_t>(uid), vex_qm_entry(line));
  }
  return out;
}

// Runs the inserts of `rows` as one batch.
Result<uint64_t> insert_rows(const DbPool& pool, const std::string& server_id, const std::vector<VexHistoryRow>& rows) {
  return execute_batch(pool, build_vex_history_batch(pool.dialect(), server_id, rows, DbVexSaver::kRowsPerStatement));
}

// Files with rows newest first (by the time in their names, then the
// listing's order).
std::vector<size_t> files_newest_first(const std::vector<StatsFile>& consumed) {
  std::vector<size_t> order;
  for (size_t i = 0; i < consumed.size(); ++i)
    if (consumed[i].rows > 0) order.push_back(i);
  auto time_of = [&](size_t i) {
    return vex_stats_file_timestamp(consumed[i].path.filename().string()).value_or(0);
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return time_of(a) > time_of(b); });
  return order;
}

// Stores the rows under the reboot lock; gives, per consumed file, whether
// it is done with: its rows stored, or none to store. Files whose rows were
// not stored stay for the next tick, which skips the rows already stored.
std::vector<bool> store_rows(const DbPool& pool, const RebootLockPolicy& lock_policy, const std::string& server_id,
                             const UserRows& resolved, const std::vector<StatsFile>& consumed) {
  std::vector<bool> done(consumed.size());
  for (size_t i = 0; i < consumed.size(); ++i) done[i] = consumed[i].rows == 0;
  if (resolved.rows.empty()) return done;
  std::optional<RebootLock> lock = RebootLock::acquire(lock_policy);
  auto whole = insert_rows(pool, server_id, resolved.rows);
  if (whole.ok()) {
    done.assign(consumed.size(), true);
  } else {
    const std::vector<size_t> order = files_newest_first(consumed);
    log_warn(kTarget, "DbVexSaver: history_vex insert failed (duplicate key or DB error); skipping this batch",
             {{"error", log_display(whole.error().display())},
              {"count", LogValue(resolved.rows.size())},
              {"files_kept", LogValue(order.size())}});
    // A file with a value the database cannot take (a number beyond its
    // column's range) fails the whole batch on every tick, and every file
    // after it would stay with it. So with more than one file each is tried
    // alone, newest first. Once one stores, the database takes rows, and a
    // file that fails alone after that is given up; while none has stored
    // (the newest fails too: the database may be down) all stay.
    bool taken = false;
    for (size_t k = 0; order.size() > 1 && k < order.size(); ++k) {
      const size_t file = order[k];
      std::vector<VexHistoryRow> rows;
      for (size_t r = 0; r < resolved.rows.size(); ++r)
        if (resolved.row_file[r] == file) rows.push_back(resolved.rows[r]);
      auto alone = insert_rows(pool, server_id, rows);
      if (alone.ok()) {
        taken = done[file] = true;
      } else if (taken) {
        log_error(kTarget, "DbVexSaver: a vexator stats file the database does not take; discarding it",
                  {{"path", log_display(consumed[file].path.string())},
                   {"error", log_display(alone.error().display())}});
        done[file] = true;
      } else {
        break;
      }
    }
  }
  if (lock) lock->release();
  return done;
}

}  // namespace

std::optional<int64_t> vex_stats_file_timestamp(std::string_view name) {
  constexpr std::string_view kPrefix = "vexator.";
  if (name.size() <= kPrefix.size() || !ascii_iequal(name.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size());
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  auto v = parse_i64(digits);
  if (!v.ok()) return std::nullopt;
  return v.value();
}

void parse_vex_stats(std::string_view text, int64_t ts, std::vector<VexStatsLine>& out) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.empty()) continue;
    if (auto parsed = parse_line(line, ts)) out.push_back(std::move(*parsed));
  }
}

DbVexQmEntry vex_qm_entry(const VexStatsLine& line) {
  DbVexQmEntry e;
  e.cpu_limit = line.limit_cpu;
  e.io_limit = to_i64((static_cast<double>(line.limit_read) + static_cast<double>(line.limit_write)) * kMiB);
  e.cpu_usage = std::round(line.cpu * 10.0) / 10.0;
  e.io_usage = to_i64((line.write + line.read) * kMiB);
  return e;
}

std::vector<BoundQuery> build_vex_history_batch(const SqlDialect& dialect, const std::string& server_id,
                                                const std::vector<VexHistoryRow>& rows, size_t chunk) {
  std::vector<BoundQuery> batch;
  if (chunk == 0) chunk = kWidth;
  for (size_t start = 0; start < rows.size(); start += chunk) {
    const size_t count = std::min(chunk, rows.size() - start);
    BoundQuery q;
    q.params.reserve(count * kWidth);
    std::string values;
    for (size_t i = 0; i < count; ++i) {
      const VexHistoryRow& r = rows[start + i];
      if (i > 0) values += ", ";
      values += dialect.row_placeholders(kWidth, i);
      q.params.push_back(SqlValue::Int(r.line.ts));
      q.params.push_back(SqlValue::Int(r.uid));
      q.params.push_back(SqlValue::Text(server_id));
      q.params.push_back(SqlValue::Float(r.line.cpu));
      q.params.push_back(SqlValue::Float(r.line.write));
      q.params.push_back(SqlValue::Float(r.line.read));
      q.params.push_back(SqlValue::Int(r.line.limit_cpu));
      q.params.push_back(SqlValue::Int(r.line.limit_read));
      q.params.push_back(SqlValue::Int(r.line.limit_write));
      q.params.push_back(SqlValue::Int(r.line.cause_of_restrict));
    }
    q.sql = dialect.insert_ignoring_duplicates(schema::kHistoryVex, kColumns, values);
    batch.push_back(std::move(q));
  }
  return batch;
}

void remove_vex_stats_file(const std::vector<std::filesystem::path>& files) {
  for (const auto& path : files) {
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) || ec) {
      // remove() reports a missing file as false without an error code.
      const std::string error = ec ? os_error_text(ec.value()) : os_error_text(ENOENT);
      log_warn(kTarget, "Failed to remove vexator stats file",
               {{"path", log_display(path.string())}, {"error", log_display(error)}});
    }
  }
}

VexUserLookup VexUserLookup::system() {
  return {[] { return read_uid_min(); }, [](std::string_view name) { return tessorim::uid_for_username(name); }};
}

DbVexSaver::DbVexSaver(DbPool pool, std::string server_id, std::filesystem::path stats_dir, RebootLockPolicy lock,
                       VexUserLookup users)
    : pool_(std::move(pool)),
      server_id_(std::move(server_id)),
      stats_dir_(std::move(stats_dir)),
      lock_(std::move(lock)),
      users_(std::move(users)) {}

Status DbVexSaver::execute(ZelData& data) {
  std::optional<StatsReading> reading = read_stats_files(stats_dir_);
  if (!reading) return {};

  // Nothing accepted: the consumed files go, the cycle record stays.
  if (reading->lines.empty()) {
    remove_vex_stats_file(removable_files(reading->consumed));
    return {};
  }

  UserRows resolved = resolve_users(*reading, users_);
  const std::vector<bool> done = store_rows(pool_, lock_, server_id_, resolved, reading->consumed);
  remove_vex_stats_file(removable_files(reading->consumed, done));

  // Publish this tick's figures.
  data.dbvex_data = std::move(resolved.entries);
  if (!resolved.qm.empty()) data.dbvex_data_for_qm = std::move(resolved.qm);
  log_debug(kTarget, "DbVexSaver: wrote vexator data", {{"count", LogValue(resolved.rows.size())}});
  return {};
}

std::unique_ptr<Plugin> make_db_vex_saver(const BuiltinContext& context) {
  if (context.db == nullptr) return nullptr;
  return std::make_unique<DbVexSaver>(*context.db, context.config.server_id, paths::host_path(paths::kDbVexatorDir));
}

}  // namespace tessorim
