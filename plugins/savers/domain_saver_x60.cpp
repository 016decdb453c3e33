/*
 * Rolls per-domain history up into hourly rows, one window after another. Each run looks up the
 * newest source row and the newest hourly row, or the oldest source row if there is no hourly one
 * yet, and upserts every complete hour in between. The hourly table is the only record of
 * progress, so a run that fails resumes after the last hour it stored.
 */
#include "plugins/savers/domain_saver_x60.hpp"


#include "core/log.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"
#include "plugins/builtin_table.hpp"
#include "plugins/savers/saver_sql.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_plugins::savers";

// The order is fixed: the two key columns named in insert_domain_x60_rows(), then created and
// server_id, then the measures.
void push_params(std::vector<SqlValue>& p, const DomainX60Row& row) {
  const X60Row& r = row.usage;
  p.push_back(SqlValue::Int(row.owner_uid));
  p.push_back(SqlValue::Int(row.domain_id));
  p.push_back(SqlValue::Int(r.created));
  p.push_back(SqlValue::Text(r.server_id));
  push_x60_measures(p, r);
}

// `created` is the end of the hour window and `d` the divisor for the averages.
DomainX60Row domain_row_from(const TextRow& r, const std::string& server_id, int64_t created, int64_t d) {
  DomainX60Row row;
  row.owner_uid = row_get_i64_or_zero(r, "owner_uid");
  row.domain_id = row_get_i64_or_zero(r, "domain_id");
  row.usage = x60_usage_from(r, server_id, created, d);
  return row;
}

}  // namespace

// The 2 is the number of leading key columns in the string before it; the two must change
// together.
Status insert_domain_x60_rows(const DbPool& pool, const std::vector<DomainX60Row>& rows) {
  return upsert_x60_rows(pool, schema::kHistoryDomainX60, "owner_uid, domain_id", 2, rows.size(),
                         [&rows](std::vector<SqlValue>& params, size_t i) { push_params(params, rows[i]); });
}

DomainSaverX60::DomainSaverX60(DbPool pool, std::string server_id, RebootLockPolicy lock)
    : pool_(std::move(pool)), server_id_(std::move(server_id)), lock_(std::move(lock)) {}

Status DomainSaverX60::execute(ZelData&) {
  const SqlDialect dialect = pool_.dialect();
  auto newest =
      fetch_opt_i64_bound(pool_, build_created_bound_query(dialect, "MAX", schema::kHistoryDomain, server_id_));
  if (!newest.ok()) return std::move(newest).error();
  // No source rows for this server, so there is nothing to roll up.
  if (!newest->has_value()) return {};
  const int64_t last = **newest;

  auto newest_x60 =
      fetch_opt_i64_bound(pool_, build_created_bound_query(dialect, "MAX", schema::kHistoryDomainX60, server_id_));
  if (!newest_x60.ok()) return std::move(newest_x60).error();
  int64_t base = 0;
  // Continues from the last stored hour; only the first roll-up for a server needs the oldest
  // source row.
  if (newest_x60->has_value()) {
    base = **newest_x60;
  } else {
    auto oldest =
        fetch_opt_i64_bound(pool_, build_created_bound_query(dialect, "MIN", schema::kHistoryDomain, server_id_));
    if (!oldest.ok()) return std::move(oldest).error();
    if (!oldest->has_value()) return {};
    base = **oldest;
  }
  const int64_t start = x60_start(base);
  // Ends early unless the source reaches past the end of the first window.
  if (last - start < kX60Hour + 1) return {};

  uint64_t written = 0;
  uint64_t hours = 0;
  for (int64_t k = 0;; ++k) {
    // Windows include both ends and do not overlap. With start 7200 and an hour of 3600 seconds,
    // k=0 covers 7201 to 10800 and k=1 covers 10801 to 14400.
    const int64_t begin = start + 1 + kX60Hour * k;
    const int64_t end = start + kX60Hour * (k + 1);
    // An hour the source has not yet reached the end of is left for a later run.
    if (end > last) break;

    const BoundQuery agg = build_x60_aggregate_query(dialect, "owner_uid, domain_id", "", schema::kHistoryDomain, server_id_, begin, end);
    auto result = fetch_rows(pool_, agg.sql, agg.params);
    if (!result.ok()) return std::move(result).error();
    // The averages divide by the periods the account history stored for
    // this server in the hour, not by the domain's own sample count.
    auto count = fetch_i64_bound(pool_, build_x60_period_count_query(dialect, server_id_, begin, end));
    // A count of 12 divides by 12, while 0 and 1 both divide by 1, so the averages never meet a
    // zero divisor.
    const int64_t d = count.ok() && *count >= 2 ? *count : 1;

    if (result->empty()) continue;
    std::vector<DomainX60Row> rows;
    rows.reserve(result->size());
    for (const auto& r : *result) rows.push_back(domain_row_from(r, server_id_, end, d));

    ++hours;
    written += rows.size();
    // The lock is held for one hour's upsert at a time, not during the aggregate queries. Hours
    // stored before a failure stay stored.
    auto lock = RebootLock::acquire(lock_);
    auto inserted = insert_domain_x60_rows(pool_, rows);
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
  if (context.db == nullptr) return nullptr;
  return std::make_unique<DomainSaverX60>(*context.db, context.config.server_id);
}

}  // namespace tessorim
