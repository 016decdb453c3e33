/*
 * Turns history rows into bound parameters and multi-row INSERT statements for the container and
 * per-domain tables. A row's key values are pushed first and its usage values after them, while
 * `usage_values` writes one placeholder group per row in step. Values reach their columns by
 * position alone, so a column list, its push order and its width must change together. The plain
 * and duplicate-skipping builders differ just in the form of the INSERT; hourly rows get their
 * parameters here but no statement.
 */
#include "db/migrations/history_rows.hpp"

#include "db/migrations/table_names.hpp"

namespace tessorim {

namespace {

// Appends 21 integers in the order `kUsageColumns` must list them. The order is not uniform: cpu,
// mep, io and mem put the value before its limit, while lmemphy, lnproc and liops come before
// theirs. Swapped entries would still bind, being integers too, and land in the wrong columns.
template <typename Row>
void push_usage(std::vector<SqlValue>& p, const Row& r) {
  for (int64_t v : {r.cpu, r.cpu_limit, r.cpu_fault, r.mep, r.mep_limit, r.mep_fault, r.io, r.io_limit, r.io_fault,
                    r.mem, r.mem_limit, r.mem_fault, r.lmemphy, r.memphy, r.memphy_fault, r.lnproc, r.nproc,
                    r.nproc_fault, r.liops, r.iops, r.iops_fault})
    p.push_back(SqlValue::Int(v));
}

// Four key columns in the order `domain_values` pushes them; with the 21 usage columns they make
// its width of 25.
std::string domain_history_columns() {
  return "owner_uid, domain_id, created, server_id, " + std::string(schema::kUsageColumns);
}

// The VALUES groups of history rows `width` columns wide, with their
// parameters appended to `params`: each row's leading columns by
// `push_key`, then its usage columns.
template <typename Row, typename PushKey>
std::string usage_values(const SqlDialect& dialect, const std::vector<Row>& rows, size_t width, std::vector<SqlValue>& params,
                         PushKey push_key) {
  std::string values;
  params.reserve(rows.size() * width);
  // Six characters per placeholder is an estimate that spares reallocations; a longer text still
  // grows as needed.
  values.reserve(rows.size() * width * 6);
  // No rows give an empty text, which would leave nothing after VALUES, so a statement needs at
  // least one row.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) values += ", ";
    // The row index places the group among all parameters: at width 25, row 0 covers parameters 1
    // to 25 and row 1 covers 26 to 50.
    values += dialect.row_placeholders(width, i);
    const auto& r = rows[i];
    push_key(params, r);
    push_usage(params, r);
  }
  return values;
}

// Follows the first three names of `history_columns`. Batch inserts and `push_history_params` both
// use it, so their key order cannot drift apart.
void push_history_key(std::vector<SqlValue>& p, const HistoryInsertRow& r) {
  p.push_back(SqlValue::Int(r.id));
  p.push_back(SqlValue::Int(r.created));
  p.push_back(SqlValue::Text(r.server_id));
}

std::string history_values(const SqlDialect& dialect, const std::vector<HistoryInsertRow>& rows, std::vector<SqlValue>& params) {
  // The width has to equal what is pushed per row, 3 key values and 21 usage values, or
  // placeholders and parameters no longer match.
  return usage_values(dialect, rows, kHistoryWidth, params, push_history_key);
}

std::string domain_values(const SqlDialect& dialect, const std::vector<DomainHistoryInsertRow>& rows, std::vector<SqlValue>& params) {
  return usage_values(dialect, rows, 25, params, [](std::vector<SqlValue>& p, const DomainHistoryInsertRow& r) {
    p.push_back(SqlValue::Int(r.owner_uid));
    p.push_back(SqlValue::Int(r.domain_id));
    p.push_back(SqlValue::Int(r.created));
    p.push_back(SqlValue::Text(r.server_id));
  });
}

// The insert of `values` into `table`; with `skip_duplicates` in the form
// that keeps stored rows of the same key.
std::string insert_sql(const SqlDialect& dialect, std::string_view table, const std::string& columns,
                       const std::string& values, bool skip_duplicates) {
  if (skip_duplicates) return dialect.insert_ignoring_duplicates(table, columns, values);
  return "INSERT INTO " + std::string(table) + " (" + columns + ") VALUES " + values;
}

BoundQuery history_insert(const SqlDialect& dialect, const std::vector<HistoryInsertRow>& rows, bool skip_duplicates) {
  BoundQuery q;
  // This call also fills `q.params`, in the same row order as the placeholder groups it returns.
  const std::string values = history_values(dialect, rows, q.params);
  q.sql = insert_sql(dialect, schema::kHistory, history_columns(), values, skip_duplicates);
  return q;
}

BoundQuery domain_history_insert(const SqlDialect& dialect, const std::vector<DomainHistoryInsertRow>& rows,
                                 bool skip_duplicates) {
  BoundQuery q;
  const std::string values = domain_values(dialect, rows, q.params);
  q.sql = insert_sql(dialect, schema::kHistoryDomain, domain_history_columns(), values, skip_duplicates);
  return q;
}

}  // namespace

std::string history_columns() { return "id, created, server_id, " + std::string(schema::kUsageColumns); }

// Appends without clearing, so parameters already in the vector keep their places and several rows
// can follow one another.
void push_history_params(std::vector<SqlValue>& params, const HistoryInsertRow& row) {
  push_history_key(params, row);
  push_usage(params, row);
}

void push_x60_params(std::vector<SqlValue>& p, const X60InsertRow& r) {
  // Room for 3 key values and 22 measures, counted from the current size because the vector may
  // already hold other parameters.
  p.reserve(p.size() + 25);
  p.push_back(SqlValue::Int(r.id));
  p.push_back(SqlValue::Int(r.created));
  p.push_back(SqlValue::Text(r.server_id));
  push_x60_measures(p, r);
}

// Pushes `time`, then the measures in the order of `push_usage`. The list is broken up because
// cpu, io, mem and memphy are bound as floats here, while the others stay integers; merging the
// loops would change that order.
void push_x60_measures(std::vector<SqlValue>& p, const X60InsertRow& r) {
  p.push_back(SqlValue::Int(r.time));
  p.push_back(SqlValue::Float(r.cpu));
  for (int64_t v : {r.cpu_limit, r.cpu_fault, r.mep, r.mep_limit, r.mep_fault}) p.push_back(SqlValue::Int(v));
  p.push_back(SqlValue::Float(r.io));
  for (int64_t v : {r.io_limit, r.io_fault}) p.push_back(SqlValue::Int(v));
  p.push_back(SqlValue::Float(r.mem));
  for (int64_t v : {r.mem_limit, r.mem_fault, r.lmemphy}) p.push_back(SqlValue::Int(v));
  p.push_back(SqlValue::Float(r.memphy));
  for (int64_t v : {r.memphy_fault, r.lnproc, r.nproc, r.nproc_fault, r.liops, r.iops, r.iops_fault})
    p.push_back(SqlValue::Int(v));
}

BoundQuery build_history_insert(const SqlDialect& dialect, const std::vector<HistoryInsertRow>& rows) {
  return history_insert(dialect, rows, false);
}

BoundQuery build_domain_history_insert(const SqlDialect& dialect, const std::vector<DomainHistoryInsertRow>& rows) {
  return domain_history_insert(dialect, rows, false);
}

// Suits rows that may have been stored before: a row whose key exists leaves the stored one as it
// is, and the other rows of the batch still go in.
BoundQuery build_history_insert_ignoring_duplicates(const SqlDialect& dialect,
                                                    const std::vector<HistoryInsertRow>& rows) {
  return history_insert(dialect, rows, true);
}

BoundQuery build_domain_history_insert_ignoring_duplicates(const SqlDialect& dialect,
                                                           const std::vector<DomainHistoryInsertRow>& rows) {
  return domain_history_insert(dialect, rows, true);
}

}  // namespace tessorim
