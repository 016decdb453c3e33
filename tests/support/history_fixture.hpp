// Test and benchmark support: writes history fixtures into a statistics
// database on any backend (a ScratchDb's pool in the tests, a SQLite file
// in the benchmarks). The tables are created as the daemon creates them;
// rows go in through the engine's history inserts, one transaction per
// call. `write_generated_history` streams a large, deterministic history
// of one period length for many containers without holding it in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/migrations/history_rows.hpp"
#include "db/migrations/runner.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim::testing {

// One row of tessorim2_history_domain_x60: the domain's key and the
// hourly measures (the measures' own id is not used).
struct DomainX60InsertRow {
  int64_t owner_uid = 0;
  int64_t domain_id = 0;
  X60InsertRow measures;
};

// One row of the domain catalogue tessorim2_domain; absent texts are NULL.
struct DomainCatalogueRow {
  std::string server_id;
  int64_t owner_uid = 0;
  int64_t domain_id = 0;
  std::optional<std::string> domain_name;
  std::optional<std::string> docroot;
};

// One row of tessorim2_history_vex; absent limits are NULL.
struct VexInsertRow {
  std::string server_id;
  int64_t ts = 0;
  int64_t uid = 0;
  double sum_cpu = 0, sum_write = 0, sum_read = 0;
  std::optional<int64_t> limit_cpu, limit_read, limit_write;
  int64_t cause_of_restrict = 0;
};

struct HistoryFixture {
  std::vector<HistoryInsertRow> history;  // id 0 rows count the aggregation periods
  std::vector<X60InsertRow> hourly;
  std::vector<DomainHistoryInsertRow> domain_history;
  std::vector<DomainX60InsertRow> domain_hourly;
  std::vector<DomainCatalogueRow> domains;
  std::vector<VexInsertRow> vex;
};

// Creates the statistics tables and their indexes.
inline Status create_history_schema(const DbPool& pool) {
  if (auto s = create_missing_tables(pool); !s.ok()) return s;
  return ensure_composite_indexes(pool);
}

namespace detail {

inline SqlValue opt_int(const std::optional<int64_t>& v) { return v ? SqlValue::Int(*v) : SqlValue::Null(); }
inline SqlValue opt_text(const std::optional<std::string>& v) { return v ? SqlValue::Text(*v) : SqlValue::Null(); }

// Multi-row INSERTs of `width` parameters per row, at most 500 rows each
// (within every backend's parameter limit).
template <typename Row, typename Push>
void add_inserts(DbKind kind, std::vector<BoundQuery>& out, std::string_view table, std::string_view columns,
                 size_t width, const std::vector<Row>& rows, Push push) {
  constexpr size_t kChunk = 500;
  for (size_t start = 0; start < rows.size(); start += kChunk) {
    const size_t count = std::min(kChunk, rows.size() - start);
    BoundQuery q;
    std::string values;
    for (size_t i = 0; i < count; ++i) {
      values += (i ? ", " : "") + row_placeholders(kind, width, i);
      push(q.params, rows[start + i]);
    }
    q.sql = "INSERT INTO " + std::string(table) + " (" + std::string(columns) + ") VALUES " + values;
    out.push_back(std::move(q));
  }
}

template <typename Row>
void add_chunks(std::vector<BoundQuery>& out, const std::vector<Row>& rows,
                BoundQuery (*build)(const SqlDialect&, const std::vector<Row>&), DbKind kind) {
  constexpr size_t kChunk = 500;
  for (size_t start = 0; start < rows.size(); start += kChunk) {
    const size_t end = std::min(rows.size(), start + kChunk);
    out.push_back(build(kind, std::vector<Row>(rows.begin() + static_cast<long>(start),
                                               rows.begin() + static_cast<long>(end))));
  }
}

}  // namespace detail

// Creates the schema (when missing) and writes every row of the fixture
// in one transaction.
inline Status write_history_fixture(const DbPool& pool, const HistoryFixture& f) {
  if (auto s = create_history_schema(pool); !s.ok()) return s;
  const DbKind kind = pool.kind();
  const std::string usage(schema::kUsageColumns);
  std::vector<BoundQuery> batch;
  detail::add_chunks(batch, f.history, &build_history_insert, kind);
  detail::add_chunks(batch, f.domain_history, &build_domain_history_insert, kind);
  detail::add_inserts(kind, batch, schema::kHistoryX60, "id, created, server_id, time, " + usage, 25, f.hourly,
                      [](std::vector<SqlValue>& p, const X60InsertRow& r) { push_x60_params(p, r); });
  detail::add_inserts(kind, batch, schema::kHistoryDomainX60, "owner_uid, domain_id, created, server_id, time, " + usage,
                      26, f.domain_hourly, [](std::vector<SqlValue>& p, const DomainX60InsertRow& r) {
                        p.push_back(SqlValue::Int(r.owner_uid));
                        p.push_back(SqlValue::Int(r.domain_id));
                        p.push_back(SqlValue::Int(r.measures.created));
                        p.push_back(SqlValue::Text(r.measures.server_id));
                        push_x60_measures(p, r.measures);
                      });
  detail::add_inserts(kind, batch, schema::kDomain, "server_id, owner_uid, domain_id, domain_name, docroot", 5,
                      f.domains, [](std::vector<SqlValue>& p, const DomainCatalogueRow& r) {
                        p.push_back(SqlValue::Text(r.server_id));
                        p.push_back(SqlValue::Int(r.owner_uid));
                        p.push_back(SqlValue::Int(r.domain_id));
                        p.push_back(detail::opt_text(r.domain_name));
                        p.push_back(detail::opt_text(r.docroot));
                      });
  detail::add_inserts(kind, batch, schema::kHistoryVex,
                      "ts, uid, server_id, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, "
                      "limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict",
                      10, f.vex, [](std::vector<SqlValue>& p, const VexInsertRow& r) {
                        p.push_back(SqlValue::Int(r.ts));
                        p.push_back(SqlValue::Int(r.uid));
                        p.push_back(SqlValue::Text(r.server_id));
                        p.push_back(SqlValue::Float(r.sum_cpu));
                        p.push_back(SqlValue::Float(r.sum_write));
                        p.push_back(SqlValue::Float(r.sum_read));
                        p.push_back(detail::opt_int(r.limit_cpu));
                        p.push_back(detail::opt_int(r.limit_read));
                        p.push_back(detail::opt_int(r.limit_write));
                        p.push_back(SqlValue::Int(r.cause_of_restrict));
                      });
  if (batch.empty()) return {};
  auto r = execute_batch(pool, batch);
  if (!r.ok()) return r.error();
  return {};
}

// A generated raw history: every `period` seconds in [from, to) one period
// row (id 0) and one row for each of `containers` ids from `first_id` on,
// with usage that varies by container and period, limits set, and a CPU
// and an entry-process fault now and then.
struct GeneratedHistory {
  std::string server_id = "bench-server";
  int64_t first_id = 1000;
  int64_t containers = 2000;
  int64_t from = 1700000040;  // a multiple of 60
  int64_t to = 1700000040 + 86400;
  int64_t period = 60;
};

// The container row of one period, as write_generated_history writes it.
inline HistoryInsertRow generated_row(const GeneratedHistory& g, int64_t id, int64_t created) {
  HistoryInsertRow r;
  r.server_id = g.server_id;
  r.id = id;
  r.created = created;
  const int64_t n = created / g.period;
  const int64_t mix = (id * 7919 + n * 104729) % 1000;
  r.cpu_limit = 10000;
  r.cpu = 50 + mix * 9;
  r.cpu_fault = mix % 97 == 0 ? 1 : 0;
  r.mep_limit = 20;
  r.mep = mix % 21;
  r.mep_fault = mix % 211 == 0 ? 1 : 0;
  r.io_limit = 1048576;
  r.io = mix * 512;
  r.mem_limit = int64_t{1} << 30;
  r.mem = (int64_t{1} << 24) + mix * 65536;
  r.lmemphy = int64_t{1} << 30;
  r.memphy = (int64_t{1} << 23) + mix * 32768;
  r.lnproc = 100;
  r.nproc = 1 + mix % 60;
  r.liops = 1024;
  r.iops = mix % 700;
  return r;
}

// Creates the schema (when missing) and writes the generated history, a
// few thousand rows per statement and a transaction per chunk of periods.
inline Status write_generated_history(const DbPool& pool, const GeneratedHistory& g) {
  if (auto s = create_history_schema(pool); !s.ok()) return s;
  constexpr size_t kRowsPerStatement = 1000;
  constexpr size_t kStatementsPerBatch = 50;
  std::vector<HistoryInsertRow> rows;
  std::vector<BoundQuery> batch;
  auto flush_rows = [&] {
    if (rows.empty()) return;
    batch.push_back(build_history_insert(pool.kind(), rows));
    rows.clear();
  };
  auto flush_batch = [&]() -> Status {
    flush_rows();
    if (batch.empty()) return {};
    auto r = execute_batch(pool, batch);
    batch.clear();
    if (!r.ok()) return r.error();
    return {};
  };
  for (int64_t created = g.from; created < g.to; created += g.period) {
    HistoryInsertRow period;
    period.server_id = g.server_id;
    period.id = 0;
    period.created = created;
    rows.push_back(period);
    for (int64_t i = 0; i <= g.containers; ++i) {
      if (rows.size() >= kRowsPerStatement) flush_rows();
      if (batch.size() >= kStatementsPerBatch)
        if (auto s = flush_batch(); !s.ok()) return s;
      if (i < g.containers) rows.push_back(generated_row(g, g.first_id + i, created));
    }
  }
  return flush_batch();
}

}  // namespace tessorim::testing
