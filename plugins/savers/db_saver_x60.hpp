// DBSaverX60: rolls the per-period account history up into one row per
// container and whole UTC hour in tessorim2_history_x60, catching up on
// every complete hour not rolled up yet. Also the aggregate query and the
// result-row readers that the per-domain roll-up shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine/db_pool.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/text_row.hpp"
#include "db/migrations/history_rows.hpp"
#include "plugins/builtin_plugin.hpp"
#include "plugins/savers/reboot_lock.hpp"

namespace tessorim {

// One row of tessorim2_history_x60 (cpu, io, mem and memphy are floats).
using X60Row = X60InsertRow;

inline constexpr int64_t kX60Hour = 3600;

// The first hour boundary at or above `base` (whole UTC hours).
int64_t x60_start(int64_t base);

// The grouped sums and maxima of one window [begin, end] of `table` for
// one server. The server ID, begin and end are bound parameters (in that
// order); `extra_condition` is fixed SQL text of the caller, such as
// " AND id > 0". The five usage sums are the dialect's float sums.
BoundQuery build_x60_aggregate_query(const SqlDialect& dialect, std::string_view group,
                                     std::string_view extra_condition, std::string_view table,
                                     const std::string& server_id, int64_t begin, int64_t end);

// The number of container-0 rows of the account history in [begin, end]:
// the periods stored for the server in that window.
BoundQuery build_x60_period_count_query(const SqlDialect& dialect, const std::string& server_id, int64_t begin, int64_t end);

// "SELECT MAX(created)" (or MIN) of `table` for one server.
BoundQuery build_created_bound_query(const SqlDialect& dialect, std::string_view function, std::string_view table,
                                     const std::string& server_id);

// The value of the first column named `name` (ASCII case ignored) as a
// signed 64-bit integer ("+"/"-" and digits only); 0 when missing or not
// such a number (also "NULL" and overflow).
int64_t row_get_i64_or_zero(const TextRow& row, std::string_view name);
// The same as a 64-bit float; 0.0 when missing or unparsable.
double row_get_f64_or_zero(const TextRow& row, std::string_view name);

// The hourly row (all but its `id`) of one aggregate result row: the
// sums averaged over `periods`, mep, nproc and iops rounded.
X60Row x60_usage_from(const TextRow& row, const std::string& server_id, int64_t created, int64_t periods);

// Upserts `count` rows into the hourly table `table`, whose key columns
// (`key_width` of them) come before the columns of an hourly row, at most
// 100 per statement, all in one transaction; `push_row` appends row i's
// parameters in column order. Nothing to do for no rows.
Status upsert_x60_rows(const DbPool& pool, std::string_view table, std::string_view key_columns, size_t key_width,
                       size_t count, const std::function<void(std::vector<SqlValue>&, size_t)>& push_row);

// Upserts the rows into tessorim2_history_x60, at most 100 per statement,
// all in one transaction. Nothing to do for no rows.
Status insert_x60_rows(const DbPool& pool, const std::vector<X60Row>& rows);

class DbSaverX60 : public BuiltinPlugin<"DBSaverX60"> {
 public:
  DbSaverX60(DbPool pool, std::string server_id, RebootLockPolicy lock = RebootLockPolicy::host_default());

  // Rolls up every complete hour after the last one written; the first
  // failing query or insert ends the run with its error.
  Status execute(ZelData& data) override;

 private:
  DbPool pool_;
  std::string server_id_;
  RebootLockPolicy lock_;
};


}  // namespace tessorim
