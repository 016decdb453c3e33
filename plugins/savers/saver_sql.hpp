// Small pieces the database savers and the cleaner share: the saturating
// float-to-integer conversions of stored averages, the usage columns of a
// history row, statements over runs of rows and one-value queries whose
// values (the server ID above all) travel as bound parameters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/sql_value.hpp"

namespace tessorim {

// Nearest integer, halves away from zero; NaN gives 0 and values beyond
// the signed 64-bit range give its largest or smallest value.
int64_t saturating_round(double value);
// Truncated toward zero, saturating like saturating_round.
int64_t saturating_trunc(double value);

// Sets the usage columns (created onward) of a row of either history table
// from one aggregated record: averages rounded (mep truncated) by the
// saturating conversions, the limits and fault counts as they are.
template <typename Row>
void fill_history_usage(Row& r, const AggregatedZelUsage& u) {
  r.created = u.created;
  r.cpu = saturating_round(u.cpu);
  r.cpu_limit = u.cpu_limit;
  r.cpu_fault = u.cpu_fault;
  r.mep = saturating_trunc(u.mep);
  r.mep_limit = u.mep_limit;
  r.mep_fault = u.mep_fault;
  r.io = saturating_round(u.io);
  r.io_limit = u.io_limit;
  r.io_fault = u.io_fault;
  r.mem = saturating_round(u.mem);
  r.mem_limit = u.mem_limit;
  r.mem_fault = u.mem_fault;
  r.lmemphy = u.lmemphy;
  r.memphy = saturating_round(u.memphy);
  r.memphy_fault = u.memphy_fault;
  r.lnproc = u.lnproc;
  r.nproc = u.nproc;
  r.nproc_fault = u.nproc_fault;
  r.liops = u.liops;
  r.iops = u.iops;
  r.iops_fault = u.iops_fault;
}

// The rows the history savers (per container and per domain) put in one
// insert: 1,000 for a database server, 100 for SQLite. An engine inside
// the process parses each statement into a tree and a program that grow
// with its rows: 1,000 rows held about 4 MB while the statement was
// prepared on the closing tick, 100 rows a tenth of that, and the period
// goes in as fast (savers_bench).
inline constexpr size_t kHistoryRowsPerInsert = 1000;
inline constexpr size_t kInProcessHistoryRowsPerInsert = 100;
inline size_t history_rows_per_insert(const SqlDialect& dialect) {
  return dialect.parses_in_process() ? kInProcessHistoryRowsPerInsert : kHistoryRowsPerInsert;
}

// Hands `visit` one statement per run of at most `chunk` consecutive rows,
// in order, each made by `build` from a copy of the run, and stops at the
// first that fails: a caller that runs them as they come holds one run's
// statement at a time, not the whole batch.
template <typename Row, typename Build, typename Visit>
Status for_each_chunk(const std::vector<Row>& rows, size_t chunk, Build build, Visit visit) {
  for (size_t begin = 0; begin < rows.size(); begin += chunk) {
    size_t end = std::min(rows.size(), begin + chunk);
    std::vector<Row> part(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                          rows.begin() + static_cast<std::ptrdiff_t>(end));
    Status done = visit(build(part));
    if (!done.ok()) return done;
  }
  return {};
}

// Appends to `out` the statements for_each_chunk makes.
template <typename Row, typename Build>
void append_chunked(std::vector<BoundQuery>& out, const std::vector<Row>& rows, size_t chunk, Build build) {
  (void)for_each_chunk(rows, chunk, build, [&out](BoundQuery q) -> Status {
    out.push_back(std::move(q));
    return {};
  });
}

// Column 0 of the first row as a signed 64-bit integer; none for no row
// or SQL NULL (MIN or MAX over no rows). A non-integer value is an error.
Result<std::optional<int64_t>> fetch_opt_i64_bound(const DbPool& pool, const BoundQuery& query);
// The same for a value that must be there (COUNT).
Result<int64_t> fetch_i64_bound(const DbPool& pool, const BoundQuery& query);

}  // namespace tessorim
