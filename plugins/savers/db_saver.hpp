// DBSaver: stores each closed aggregation period in tessorim2_history (one
// row per container) with the server's row in tessorim2_servers, all in
// one transaction under the reboot lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/dialect.hpp"
#include "db/migrations/history_rows.hpp"
#include "plugins/builtin_table.hpp"
#include "plugins/savers/period_backlog.hpp"
#include "plugins/savers/reboot_lock.hpp"

namespace tessorim {

// The history row of one aggregated record: averages rounded (mep
// truncated), saturating at the 64-bit range, NaN as 0.
HistoryInsertRow history_row(const AggregatedZelUsage& usage, const std::string& server_id);

// The statements of one period: the server row first, then the history
// rows in inserts of at most `chunk` rows that skip rows already stored.
std::vector<BoundQuery> build_history_batch(const SqlDialect& dialect, const std::string& server_id, uint32_t zel_version,
                                            const std::vector<HistoryInsertRow>& rows, size_t chunk = 1000);

class DbSaver : public Plugin {
 public:
  static constexpr size_t kRowsPerStatement = 1000;

  DbSaver(DbPool pool, std::string server_id, RebootLockPolicy lock = RebootLockPolicy::host_default());

  std::string_view name() const override { return builtin_info("DBSaver").name; }
  uint32_t order() const override { return builtin_info("DBSaver").order; }
  // On the tick a period closed: writes the periods kept from earlier
  // failures, oldest first, then this one. A period whose batch fails
  // (nothing of it committed) is kept for the next closing tick, and the
  // first failing batch's error is returned; the inserts skip rows already
  // stored, so a batch that did commit before its connection dropped is
  // not stored twice.
  Status execute(ZelData& data) override;

  // The periods waiting to be written again.
  size_t kept_periods() const { return backlog_.size(); }

 private:
  using Period = KeptPeriod<HistoryInsertRow>;
  Status write(const Period& period);
  // Writes kept periods oldest first until one fails; its error, if any.
  Status write_backlog();
  void keep(Period period);

  DbPool pool_;
  std::string server_id_;
  RebootLockPolicy lock_;
  PeriodBacklog<HistoryInsertRow> backlog_;
};


}  // namespace tessorim
