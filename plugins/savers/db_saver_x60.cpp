/*
 * Catches up on hourly history: each run finds the newest hour already stored for the server, then
 * walks forward one hour at a time through the stored periods. For each complete hour it sums the
 * period rows in SQL, turns the sums into averages and upserts the result before going on to the
 * next. The newest stored hourly row is the only progress mark, so hours written before a failure
 * stay and the next run resumes after them. The query builders put values in bound parameters, in
 * the order of their placeholders.
 */
#include "plugins/savers/db_saver_x60.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/texts/numbers.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"
#include "plugins/builtin_table.hpp"
#include "plugins/savers/saver_sql.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_plugins::savers";
// With the one-column key of the account table a full statement binds 100 * 25 = 2500 parameters;
// 250 rows become statements of 100, 100 and 50. Databases limit the parameters of one statement.
constexpr size_t kRowsPerStatement = 100;

// The columns of an hourly row after its key, in parameter order.
constexpr std::string_view kX60RowColumns =
    "created, server_id, time, cpu, cpu_limit, cpu_fault, mep, mep_limit, mep_fault, io, io_limit, io_fault, "
    "mem, mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, liops, iops, iops_fault";
// Must equal the number of names in kX60RowColumns, since it sets how many placeholders each row
// gets; a new column changes both, and the code that pushes the parameters.
constexpr size_t kX60RowWidth = 24;

// What an upsert replaces of a stored hourly row: every column after
// created and server_id, with the value the insert brought.
std::string x60_update_assignments(const SqlDialect& dialect) {
  std::string out;
  std::string_view rest = kX60RowColumns;
  while (!rest.empty()) {
    const size_t comma = rest.find(", ");
    const std::string_view column = rest.substr(0, comma);
    // The last column has no comma after it: substr has then taken the whole rest, and the emptied
    // view ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    if (column == "created" || column == "server_id") continue;
    if (!out.empty()) out += ", ";
    out += std::string(column) + "=" + dialect.incoming(column);
  }
  return out;
}

}  // namespace

// For base 7300 the remainder is 100, giving 7300 - 100 + 3600 = 10800; 7200 is a boundary and
// comes back unchanged. C++ gives a negative remainder for a negative base, so it is shifted into
// 0..3599 first: -100 gives 3500 and then 0.
int64_t x60_start(int64_t base) {
  int64_t rem = base % kX60Hour;
  if (rem < 0) rem += kX60Hour;
  return rem == 0 ? base : base - rem + kX60Hour;
}

BoundQuery build_x60_aggregate_query(const SqlDialect& dialect, std::string_view group,
                                     std::string_view extra_condition, std::string_view table,
                                     const std::string& server_id, int64_t begin, int64_t end) {
  uint32_t n = 1;
  // Drawn in separate statements because the operands of a + chain have no fixed evaluation order,
  // and the numbering has to follow the parameters: server, begin, end.
  const std::string p_server = dialect.placeholder(n);
  const std::string p_begin = dialect.placeholder(n);
  const std::string p_end = dialect.placeholder(n);
  std::string g(group);
  // The group, condition and table go into the text unescaped, so they must be fixed SQL and not
  // data. The group is used twice, as the selected key and in GROUP BY.
  std::string sql = "SELECT " + g + ", COUNT(*) as sample_count, " + dialect.float_sum("cpu") +
                    " as sum_cpu, MAX(cpu_limit) as max_cpu_limit, SUM(cpu_fault) as sum_cpu_fault, " +
                    dialect.float_sum("mep") +
                    " as sum_mep, MAX(mep_limit) as max_mep_limit, SUM(mep_fault) as sum_mep_fault, " +
                    dialect.float_sum("io") +
                    " as sum_io, MAX(io_limit) as max_io_limit, SUM(io_fault) as sum_io_fault, " +
                    dialect.float_sum("mem") +
                    " as sum_mem, MAX(mem_limit) as max_mem_limit, SUM(mem_fault) as sum_mem_fault, "
                    "MAX(lmemphy) as max_lmemphy, " +
                    dialect.float_sum("memphy") +
                    " as sum_memphy, SUM(memphy_fault) as sum_memphy_fault, MAX(lnproc) as max_lnproc, "
                    "SUM(nproc) as sum_nproc, SUM(nproc_fault) as sum_nproc_fault, MAX(liops) as max_liops, "
                    "SUM(iops) as sum_iops, SUM(iops_fault) as sum_iops_fault FROM " +
                    std::string(table) + " WHERE server_id = " + p_server + std::string(extra_condition) +
                    " AND created BETWEEN " + p_begin + " AND " + p_end + " GROUP BY " + g;
  return BoundQuery{std::move(sql), {SqlValue::Text(server_id), SqlValue::Int(begin), SqlValue::Int(end)}};
}

BoundQuery build_x60_period_count_query(const SqlDialect& dialect, const std::string& server_id, int64_t begin, int64_t end) {
  uint32_t n = 1;
  std::string sql = "SELECT COUNT(*) FROM " + std::string(schema::kHistory) +
                    " WHERE id = 0 AND server_id = " + dialect.placeholder(n);
  sql += " AND created BETWEEN " + dialect.placeholder(n);
  sql += " AND " + dialect.placeholder(n);
  return BoundQuery{std::move(sql), {SqlValue::Text(server_id), SqlValue::Int(begin), SqlValue::Int(end)}};
}

BoundQuery build_created_bound_query(const SqlDialect& dialect, std::string_view function, std::string_view table,
                                     const std::string& server_id) {
  uint32_t n = 1;
  std::string sql = "SELECT " + std::string(function) + "(created) FROM " + std::string(table) +
                    " WHERE server_id = " + dialect.placeholder(n);
  return BoundQuery{std::move(sql), {SqlValue::Text(server_id)}};
}

// A missing column and a stored 0 look the same here; a caller that must tell them apart needs the
// optional from row_get_i64.
int64_t row_get_i64_or_zero(const TextRow& row, std::string_view name) { return row_get_i64(row, name).value_or(0); }

double row_get_f64_or_zero(const TextRow& row, std::string_view name) {
  auto text = text_row_value(row, name);
  if (!text) return 0.0;
  auto parsed = parse_f64(*text);
  return parsed.ok() ? *parsed : 0.0;
}

// Usage is averaged over the periods of the whole hour, not over those the container appeared in:
// a cpu sum of 30 in 60 periods gives 0.5 even if it ran in only 20 of them. Limits keep the
// hour's maximum and faults stay totals. The divisor must not be 0, and the caller has to set the
// id.
X60Row x60_usage_from(const TextRow& r, const std::string& server_id, int64_t created, int64_t d) {
  const double dd = static_cast<double>(d);
  X60Row x;
  x.created = created;
  x.server_id = server_id;
  x.time = d;
  x.cpu = row_get_f64_or_zero(r, "sum_cpu") / dd;
  x.cpu_limit = row_get_i64_or_zero(r, "max_cpu_limit");
  x.cpu_fault = row_get_i64_or_zero(r, "sum_cpu_fault");
  x.mep = saturating_round(row_get_f64_or_zero(r, "sum_mep") / dd);
  x.mep_limit = row_get_i64_or_zero(r, "max_mep_limit");
  x.mep_fault = row_get_i64_or_zero(r, "sum_mep_fault");
  x.io = row_get_f64_or_zero(r, "sum_io") / dd;
  x.io_limit = row_get_i64_or_zero(r, "max_io_limit");
  x.io_fault = row_get_i64_or_zero(r, "sum_io_fault");
  x.mem = row_get_f64_or_zero(r, "sum_mem") / dd;
  x.mem_limit = row_get_i64_or_zero(r, "max_mem_limit");
  x.mem_fault = row_get_i64_or_zero(r, "sum_mem_fault");
  x.lmemphy = row_get_i64_or_zero(r, "max_lmemphy");
  x.memphy = row_get_f64_or_zero(r, "sum_memphy") / dd;
  x.memphy_fault = row_get_i64_or_zero(r, "sum_memphy_fault");
  x.lnproc = row_get_i64_or_zero(r, "max_lnproc");
  x.nproc = saturating_round(row_get_f64_or_zero(r, "sum_nproc") / dd);
  x.nproc_fault = row_get_i64_or_zero(r, "sum_nproc_fault");
  x.liops = row_get_i64_or_zero(r, "max_liops");
  x.iops = saturating_round(row_get_f64_or_zero(r, "sum_iops") / dd);
  x.iops_fault = row_get_i64_or_zero(r, "sum_iops_fault");
  return x;
}

Status upsert_x60_rows(const DbPool& pool, std::string_view table, std::string_view key_columns, size_t key_width,
                       size_t count, const std::function<void(std::vector<SqlValue>&, size_t)>& push_row) {
  if (count == 0) return {};
  const SqlDialect dialect = pool.dialect();
  const size_t width = key_width + kX60RowWidth;
  const std::string keys(key_columns);
  const std::string update_set = x60_update_assignments(dialect);
  std::vector<BoundQuery> batch;
  for (size_t begin = 0; begin < count; begin += kRowsPerStatement) {
    size_t end = std::min(count, begin + kRowsPerStatement);
    BoundQuery q;
    q.sql = std::string(dialect.upsert_prefix()) + " " + std::string(table) + " (" + keys + ", " + std::string(kX60RowColumns) +
            ") VALUES ";
    q.params.reserve((end - begin) * width);
    for (size_t i = begin; i < end; ++i) {
      if (i > begin) q.sql += ", ";
      // The row index restarts at 0 in each statement, as each has its own parameter list.
      // push_row must append exactly `width` values, keys first, or the placeholders and values no
      // longer line up.
      q.sql += dialect.row_placeholders(width, i - begin);
      push_row(q.params, i);
    }
    // The conflict key is the table's own key plus created and server_id, so writing the same hour
    // again replaces its figures instead of adding a second row.
    q.sql += dialect.upsert_suffix(keys + ", created, server_id", update_set);
    batch.push_back(std::move(q));
  }
  auto done = execute_batch(pool, batch);
  if (!done.ok()) return std::move(done).error();
  return {};
}

Status insert_x60_rows(const DbPool& pool, const std::vector<X60Row>& rows) {
  return upsert_x60_rows(pool, schema::kHistoryX60, "id", 1, rows.size(),
                         [&rows](std::vector<SqlValue>& params, size_t i) { push_x60_params(params, rows[i]); });
}

DbSaverX60::DbSaverX60(DbPool pool, std::string server_id, RebootLockPolicy lock)
    : pool_(std::move(pool)), server_id_(std::move(server_id)), lock_(std::move(lock)) {}

Status DbSaverX60::execute(ZelData&) {
  const SqlDialect dialect = pool_.dialect();
  auto newest = fetch_opt_i64_bound(pool_, build_created_bound_query(dialect, "MAX", schema::kHistory, server_id_));
  if (!newest.ok()) return std::move(newest).error();
  auto oldest = fetch_opt_i64_bound(pool_, build_created_bound_query(dialect, "MIN", schema::kHistory, server_id_));
  if (!oldest.ok()) return std::move(oldest).error();
  auto newest_x60 =
      fetch_opt_i64_bound(pool_, build_created_bound_query(dialect, "MAX", schema::kHistoryX60, server_id_));
  if (!newest_x60.ok()) return std::move(newest_x60).error();

  if (!newest->has_value()) return {};
  const int64_t last = **newest;
  // Without hourly rows the walk starts from the oldest period, rounded up: periods at or before
  // that first boundary are not rolled up. A stored hourly row is already on a boundary, so its
  // hour is not repeated.
  std::optional<int64_t> base = newest_x60->has_value() ? *newest_x60 : *oldest;
  if (!base) return {};
  const int64_t start = x60_start(*base);
  // The first hour waits for a period stored after its end: with start 10800, a last period at
  // 14400 returns here and one at 14401 goes on.
  if (last - start < kX60Hour + 1) return {};

  uint64_t written = 0;
  for (int64_t k = 0;; ++k) {
    // BETWEEN includes both ends, so windows start one second after a boundary and no period
    // counts twice: start 10800 gives 10801..14400, then 14401..18000. The row is stamped with the
    // window's end.
    const int64_t begin = start + 1 + kX60Hour * k;
    const int64_t end = start + kX60Hour * (k + 1);
    if (end > last) break;

    const BoundQuery agg = build_x60_aggregate_query(dialect, "id", " AND id > 0", schema::kHistory, server_id_, begin, end);
    auto result = fetch_rows(pool_, agg.sql, agg.params);
    if (!result.ok()) return std::move(result).error();

    const BoundQuery count_query = build_x60_period_count_query(dialect, server_id_, begin, end);
    auto count = fetch_i64_bound(pool_, count_query);
    // At least 1, so the averages never divide by zero.
    const int64_t d = count.ok() && *count >= 2 ? *count : 1;

    std::vector<X60Row> rows;
    rows.reserve(result->size());
    for (const auto& r : *result) {
      rows.push_back(x60_usage_from(r, server_id_, end, d));
      rows.back().id = row_get_i64_or_zero(r, "id");
    }

    // Taken anew for each hour and after the aggregate reads, which keeps it short. The insert
    // goes ahead even when no lock was obtained, and the lock is released before an insert error
    // is returned.
    auto lock = RebootLock::acquire(lock_);
    if (rows.empty()) {
      // An hour without account usage still gets a row, so later runs move
      // past it; its time is the number of periods stored in it.
      auto again = fetch_i64_bound(pool_, count_query);
      X60Row empty;
      empty.id = 0;
      empty.created = end;
      empty.server_id = server_id_;
      empty.time = again.ok() ? *again : 0;
      rows.push_back(std::move(empty));
    }
    auto inserted = insert_x60_rows(pool_, rows);
    if (lock) lock->release();
    if (!inserted.ok()) return std::move(inserted).error();
    written += rows.size();
  }

  log_debug(kTarget, "DBSaverX60: aggregated history into x60",
            {{"rows", LogValue(written)}, {"from", LogValue(start)}, {"to", LogValue(last)}});
  return {};
}

std::unique_ptr<Plugin> make_db_saver_x60(const BuiltinContext& context) {
  // Without a database there is no saver, and the caller gets a null pointer.
  if (context.db == nullptr) return nullptr;
  return std::make_unique<DbSaverX60>(*context.db, context.config.server_id);
}

}  // namespace tessorim
