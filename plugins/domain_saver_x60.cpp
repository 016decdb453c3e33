/*
 * Rolls the per-domain history up into one row per owner, domain and hour. Each run finds where
 * the stored x60 rows end, or where the history begins when there are none yet, and walks forward
 * in whole hours up to the newest history row. The database sums each hour, the averages are
 * worked out here, and the rows are upserted before the next hour is read. An error ends the run
 * at that hour, and the next run looks up its starting point again.
 */
#include "plugins/domain_saver_x60.hpp"

#include "plugins/saver_factories.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"
#include "plugins/saver_sql.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_plugins::savers";
constexpr size_t kRowsPerStatement = 100;
// Must equal the number of names in kColumns and of values push_params adds. A full statement of
// 100 rows therefore binds 2600 parameters.
constexpr size_t kWidth = 26;

// push_params binds its values in exactly this order, so a column added or moved here has to
// change there too, and a new one also in kWidth and kConflict.
constexpr std::string_view kColumns =
    "owner_uid, domain_id, created, server_id, time, cpu, cpu_limit, cpu_fault, mep, mep_limit, mep_fault, io, "
    "io_limit, io_fault, mem, mem_limit, mem_fault, lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, "
    "liops, iops, iops_fault";

// Overwrites every column outside the four-part key, so writing an hour again replaces its row.
// PostgreSQL accepts this clause only if a unique index or constraint covers those four columns.
constexpr std::string_view kConflict =
    " ON CONFLICT (owner_uid, domain_id, created, server_id) DO UPDATE SET time=EXCLUDED.time, cpu=EXCLUDED.cpu, "
    "cpu_limit=EXCLUDED.cpu_limit, cpu_fault=EXCLUDED.cpu_fault, mep=EXCLUDED.mep, mep_limit=EXCLUDED.mep_limit, "
    "mep_fault=EXCLUDED.mep_fault, io=EXCLUDED.io, io_limit=EXCLUDED.io_limit, io_fault=EXCLUDED.io_fault, "
    "mem=EXCLUDED.mem, mem_limit=EXCLUDED.mem_limit, mem_fault=EXCLUDED.mem_fault, lmemphy=EXCLUDED.lmemphy, "
    "memphy=EXCLUDED.memphy, memphy_fault=EXCLUDED.memphy_fault, lnproc=EXCLUDED.lnproc, nproc=EXCLUDED.nproc, "
    "nproc_fault=EXCLUDED.nproc_fault, liops=EXCLUDED.liops, iops=EXCLUDED.iops, iops_fault=EXCLUDED.iops_fault";

// SQLite and MySQL replace a clashing row through the verb itself; PostgreSQL gets a plain INSERT
// and depends on kConflict at the end of the statement.
std::string upsert_verb(DbKind kind) {
  switch (kind) {
    case DbKind::Sqlite: return "INSERT OR REPLACE INTO";
    case DbKind::Mysql: return "REPLACE INTO";
    case DbKind::Postgresql: break;
  }
  return "INSERT INTO";
}

void push_params(std::vector<SqlValue>& p, const DomainX60Row& row) {
  const X60Row& r = row.usage;
  p.push_back(SqlValue::Int(row.owner_uid));
  p.push_back(SqlValue::Int(row.domain_id));
  p.push_back(SqlValue::Int(r.created));
  p.push_back(SqlValue::Text(r.server_id));
  p.push_back(SqlValue::Int(r.time));
  p.push_back(SqlValue::Float(r.cpu));
  // The short integer lists run between the float columns, which keeps the order of kColumns.
  for (int64_t v : {r.cpu_limit, r.cpu_fault, r.mep, r.mep_limit, r.mep_fault}) p.push_back(SqlValue::Int(v));
  p.push_back(SqlValue::Float(r.io));
  for (int64_t v : {r.io_limit, r.io_fault}) p.push_back(SqlValue::Int(v));
  p.push_back(SqlValue::Float(r.mem));
  for (int64_t v : {r.mem_limit, r.mem_fault, r.lmemphy}) p.push_back(SqlValue::Int(v));
  p.push_back(SqlValue::Float(r.memphy));
  for (int64_t v : {r.memphy_fault, r.lnproc, r.nproc, r.nproc_fault, r.liops, r.iops, r.iops_fault})
    p.push_back(SqlValue::Int(v));
}

// `d` is the divisor of the averages and must not be zero. Usage sums are divided by it, while
// limits come from the max_ columns and faults from undivided sums. With sum_cpu 30 and 60 periods
// the cpu is 0.5, even if the domain itself was seen in only 10 of them.
DomainX60Row domain_row_from(const TextRow& r, const std::string& server_id, int64_t created, int64_t d) {
  const double dd = static_cast<double>(d);
  DomainX60Row row;
  row.owner_uid = row_get_i64_or_zero(r, "owner_uid");
  row.domain_id = row_get_i64_or_zero(r, "domain_id");
  X60Row& x = row.usage;
  x.created = created;
  x.server_id = server_id;
  x.time = d;
  x.cpu = row_get_f64_or_zero(r, "sum_cpu") / dd;
  x.cpu_limit = row_get_i64_or_zero(r, "max_cpu_limit");
  x.cpu_fault = row_get_i64_or_zero(r, "sum_cpu_fault");
  // mep, nproc and iops are stored as integers, so their averages are rounded: a sum of 11 over 4
  // periods is 2.75 and becomes 3.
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
  return row;
}

}  // namespace

Status insert_domain_x60_rows(const DbPool& pool, const std::vector<DomainX60Row>& rows) {
  if (rows.empty()) return {};
  const DbKind kind = pool.kind();
  std::vector<BoundQuery> batch;
  // 250 rows make three statements, of 100, 100 and 50 rows.
  for (size_t begin = 0; begin < rows.size(); begin += kRowsPerStatement) {
    size_t end = std::min(rows.size(), begin + kRowsPerStatement);
    BoundQuery q;
    q.sql = upsert_verb(kind) + " " + std::string(schema::kHistoryDomainX60) + " (" + std::string(kColumns) +
            ") VALUES ";
    q.params.reserve((end - begin) * kWidth);
    for (size_t i = begin; i < end; ++i) {
      if (i > begin) q.sql += ", ";
      // The row index starts at 0 again in each statement, because each has its own parameter
      // list.
      q.sql += row_placeholders(kind, kWidth, i - begin);
      push_params(q.params, rows[i]);
    }
    if (kind == DbKind::Postgresql) q.sql += kConflict;
    batch.push_back(std::move(q));
  }
  auto done = execute_batch(pool, batch);
  if (!done.ok()) return std::move(done).error();
  return {};
}

DomainSaverX60::DomainSaverX60(DbPool pool, std::string server_id, RebootLockPolicy lock)
    : pool_(std::move(pool)), server_id_(std::move(server_id)), lock_(std::move(lock)) {}

Status DomainSaverX60::execute(ZelData&) {
  const DbKind kind = pool_.kind();
  auto newest =
      fetch_opt_i64_bound(pool_, build_created_bound_query(kind, "MAX", schema::kHistoryDomain, server_id_));
  if (!newest.ok()) return std::move(newest).error();
  if (!newest->has_value()) return {};
  const int64_t last = **newest;

  auto newest_x60 =
      fetch_opt_i64_bound(pool_, build_created_bound_query(kind, "MAX", schema::kHistoryDomainX60, server_id_));
  if (!newest_x60.ok()) return std::move(newest_x60).error();
  int64_t base = 0;
  if (newest_x60->has_value()) {
    base = **newest_x60;
  } else {
    auto oldest =
        fetch_opt_i64_bound(pool_, build_created_bound_query(kind, "MIN", schema::kHistoryDomain, server_id_));
    if (!oldest.ok()) return std::move(oldest).error();
    // The history can become empty between the two queries, so the value is checked again before
    // it is used.
    if (!oldest->has_value()) return {};
    base = **oldest;
  }
  const int64_t start = x60_start(base);
  // The newest row must lie beyond the end of the first hour: a `last` equal to start + kX60Hour
  // still returns here.
  if (last - start < kX60Hour + 1) return {};

  uint64_t written = 0;
  uint64_t hours = 0;
  for (int64_t k = 0;; ++k) {
    // One past the end of the previous window, so neighbouring hours never overlap.
    const int64_t begin = start + 1 + kX60Hour * k;
    const int64_t end = start + kX60Hour * (k + 1);
    // An hour the history does not yet reach the end of is left for a later run.
    if (end > last) break;

    const BoundQuery agg = build_x60_aggregate_query(kind, "owner_uid, domain_id", "", kind == DbKind::Mysql,
                                                     schema::kHistoryDomain, server_id_, begin, end);
    auto result = fetch_rows(pool_, agg.sql, agg.params);
    if (!result.ok()) return std::move(result).error();
    // The averages divide by the periods the account history stored for
    // this server in the hour, not by the domain's own sample count.
    auto count = fetch_i64_bound(pool_, build_x60_period_count_query(kind, server_id_, begin, end));
    // Keeps the divisor at 1 or more, so the averages never divide by zero.
    const int64_t d = count.ok() && *count >= 2 ? *count : 1;

    // A gap in the history writes nothing, and the walk goes on to later hours.
    if (result->empty()) continue;
    std::vector<DomainX60Row> rows;
    rows.reserve(result->size());
    // Rows are stamped with the end of their hour, which is the value the next run's MAX query
    // finds.
    for (const auto& r : *result) rows.push_back(domain_row_from(r, server_id_, end, d));

    ++hours;
    written += rows.size();
    auto lock = RebootLock::acquire(lock_);
    auto inserted = insert_domain_x60_rows(pool_, rows);
    // Given back before the result is looked at, so a failed insert does not hold it any longer
    // than a good one.
    if (lock) lock->release();
    if (!inserted.ok()) return std::move(inserted).error();
  }

  log_debug(kTarget, "DomainSaverX60: aggregated per-domain history into x60",
            {{"rows", LogValue(written)},
             {"hours", LogValue(hours)},
             {"from", LogValue(start)},
             {"to", LogValue(last)}});
  return {};
}

std::unique_ptr<Plugin> make_domain_saver_x60(const BuiltinContext& context) {
  // Without a database there is nothing to read or write, so the caller gets null instead of a
  // plugin.
  if (context.db == nullptr) return nullptr;
  return std::make_unique<DomainSaverX60>(*context.db, context.config.server_id);
}

}  // namespace tessorim
