// SQL written once for every backend: placeholders, multi-row VALUES
// groups, row limits and the batched history inserts. Pure text builders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/engine/db_kind.hpp"
#include "db/engine/sql_value.hpp"

namespace tessorim {

// "$<n>" on PostgreSQL, "?" elsewhere; increments the running number.
std::string next_placeholder(DbKind kind, uint32_t& number);

// The integer type of a CAST: "SIGNED" on MySQL, "INTEGER" elsewhere.
std::string_view integer_cast_type(DbKind kind);

// "(...)" with `width` placeholders for row `index` (0-based) of a
// multi-row VALUES list; PostgreSQL numbers them index*width+1 onwards.
std::string row_placeholders(DbKind kind, size_t width, size_t index);

// The statement trimmed, without trailing semicolons, with its final
// LIMIT clamped to `cap` (or " LIMIT <cap>" appended when it has none).
// Fails with CoreError::Database when the last LIMIT is not followed by a
// plain number (a placeholder, an expression, a sub-query), since the cap
// could not be applied and the statement would run unbounded.
Result<std::string> apply_row_limit(std::string_view sql, uint64_t cap);

// One row of tessorim2_history.
struct HistoryInsertRow {
  std::string server_id;
  int64_t id = 0;
  int64_t created = 0;
  int64_t cpu = 0, cpu_limit = 0, cpu_fault = 0;
  int64_t mep = 0, mep_limit = 0, mep_fault = 0;
  int64_t io = 0, io_limit = 0, io_fault = 0;
  int64_t mem = 0, mem_limit = 0, mem_fault = 0;
  int64_t lmemphy = 0, memphy = 0, memphy_fault = 0;
  int64_t lnproc = 0, nproc = 0, nproc_fault = 0;
  int64_t liops = 0, iops = 0, iops_fault = 0;
};

// One row of tessorim2_history_domain.
struct DomainHistoryInsertRow {
  std::string server_id;
  int64_t owner_uid = 0;
  int64_t domain_id = 0;
  int64_t created = 0;
  int64_t cpu = 0, cpu_limit = 0, cpu_fault = 0;
  int64_t mep = 0, mep_limit = 0, mep_fault = 0;
  int64_t io = 0, io_limit = 0, io_fault = 0;
  int64_t mem = 0, mem_limit = 0, mem_fault = 0;
  int64_t lmemphy = 0, memphy = 0, memphy_fault = 0;
  int64_t lnproc = 0, nproc = 0, nproc_fault = 0;
  int64_t liops = 0, iops = 0, iops_fault = 0;
};

// One row of tessorim2_history_x60; the four usage values are floats.
struct X60InsertRow {
  std::string server_id;
  int64_t id = 0;
  int64_t created = 0;
  int64_t time = 0;
  double cpu = 0;
  int64_t cpu_limit = 0, cpu_fault = 0;
  int64_t mep = 0, mep_limit = 0, mep_fault = 0;
  double io = 0;
  int64_t io_limit = 0, io_fault = 0;
  double mem = 0;
  int64_t mem_limit = 0, mem_fault = 0;
  int64_t lmemphy = 0;
  double memphy = 0;
  int64_t memphy_fault = 0;
  int64_t lnproc = 0, nproc = 0, nproc_fault = 0;
  int64_t liops = 0, iops = 0, iops_fault = 0;
};

// Appends the 25 parameters of one hourly row in column order.
void push_x60_params(std::vector<SqlValue>& params, const X60InsertRow& row);
// Appends the 22 parameters of an hourly row that follow its key, created
// and server_id columns (time onward), in column order.
void push_x60_measures(std::vector<SqlValue>& params, const X60InsertRow& row);

// One multi-row INSERT into tessorim2_history (24 parameters per row).
// Needs at least one row. A row whose key is stored makes it fail.
BoundQuery build_history_insert(DbKind kind, const std::vector<HistoryInsertRow>& rows);
// One multi-row INSERT into tessorim2_history_domain (25 per row).
BoundQuery build_domain_history_insert(DbKind kind, const std::vector<DomainHistoryInsertRow>& rows);

// "INSERT INTO <table> (<columns>) VALUES <values>" in the backend's form
// that skips rows whose key is already stored: INSERT OR IGNORE on SQLite,
// ON CONFLICT DO NOTHING on PostgreSQL, and on MySQL a no-op
// ON DUPLICATE KEY UPDATE of the first column (unlike INSERT IGNORE it
// ignores only duplicate keys, not bad values).
std::string insert_ignoring_duplicates(DbKind kind, std::string_view table, std::string_view columns,
                                       std::string_view values);
// The history builders in the duplicate-skipping form: a period written
// twice keeps the stored rows and the batch goes on.
BoundQuery build_history_insert_ignoring_duplicates(DbKind kind, const std::vector<HistoryInsertRow>& rows);
BoundQuery build_domain_history_insert_ignoring_duplicates(DbKind kind,
                                                           const std::vector<DomainHistoryInsertRow>& rows);

}  // namespace tessorim
