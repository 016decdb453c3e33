// The rows the savers write into the history tables, and the statements
// that insert them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/engine/dialect.hpp"
#include "db/engine/sql_value.hpp"

namespace tessorim {

// The usage columns a history row shares with the per-domain history.
struct HistoryUsage {
  int64_t created = 0;
  int64_t cpu = 0, cpu_limit = 0, cpu_fault = 0;
  int64_t mep = 0, mep_limit = 0, mep_fault = 0;
  int64_t io = 0, io_limit = 0, io_fault = 0;
  int64_t mem = 0, mem_limit = 0, mem_fault = 0;
  int64_t lmemphy = 0, memphy = 0, memphy_fault = 0;
  int64_t lnproc = 0, nproc = 0, nproc_fault = 0;
  int64_t liops = 0, iops = 0, iops_fault = 0;
};

// One row of tessorim2_history.
struct HistoryInsertRow : HistoryUsage {
  std::string server_id;
  int64_t id = 0;
};

// One row of tessorim2_history_domain.
struct DomainHistoryInsertRow : HistoryUsage {
  std::string server_id;
  int64_t owner_uid = 0;
  int64_t domain_id = 0;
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

// The columns of tessorim2_history as its inserts name them, and the
// kHistoryWidth values of one row in that order, as the inserts bind them.
inline constexpr size_t kHistoryWidth = 24;
std::string history_columns();
void push_history_params(std::vector<SqlValue>& params, const HistoryInsertRow& row);

// Appends the 25 parameters of one hourly row in column order.
void push_x60_params(std::vector<SqlValue>& params, const X60InsertRow& row);
// Appends the 22 parameters of an hourly row that follow its key, created
// and server_id columns (time onward), in column order.
void push_x60_measures(std::vector<SqlValue>& params, const X60InsertRow& row);

// One multi-row INSERT into tessorim2_history (24 parameters per row).
// Needs at least one row. A row whose key is stored makes it fail.
BoundQuery build_history_insert(const SqlDialect& dialect, const std::vector<HistoryInsertRow>& rows);
// One multi-row INSERT into tessorim2_history_domain (25 per row).
BoundQuery build_domain_history_insert(const SqlDialect& dialect, const std::vector<DomainHistoryInsertRow>& rows);

// The history builders in the duplicate-skipping form: a period written
// twice keeps the stored rows and the batch goes on.
BoundQuery build_history_insert_ignoring_duplicates(const SqlDialect& dialect,
                                                    const std::vector<HistoryInsertRow>& rows);
BoundQuery build_domain_history_insert_ignoring_duplicates(const SqlDialect& dialect,
                                                           const std::vector<DomainHistoryInsertRow>& rows);

}  // namespace tessorim
