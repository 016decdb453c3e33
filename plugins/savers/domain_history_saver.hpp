// DomainHistorySaver: stores each closed period's per-domain usage in
// tessorim2_history_domain and keeps the domain catalogue tessorim2_domain
// up to date; on every tick it also reports registered domain container
// ids that show up among the account rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/report_scope.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/dialect.hpp"
#include "db/migrations/history_rows.hpp"
#include "plugins/builtin_plugin.hpp"
#include "plugins/savers/period_backlog.hpp"
#include "plugins/savers/reboot_lock.hpp"

namespace tessorim {

// Which domains of a run get a catalogue row.
enum class CatalogueScope { All, NewOnly };


// The per-domain history row of one aggregated record (same conversions as
// the account history).
DomainHistoryInsertRow domain_history_row(const DomainUsageKey& key, const AggregatedZelUsage& usage,
                                          const std::string& server_id);

// The upsert of one catalogue row: keeps first_seen and a stored name when
// the new one is NULL, always takes the new last_seen.
BoundQuery build_catalogue_upsert(const SqlDialect& dialect, const std::string& server_id, uint32_t owner_uid,
                                  uint32_t domain_id, const DomainEntry& entry, int64_t seen);

class DomainHistorySaver : public BuiltinPlugin<"DomainHistorySaver"> {
 public:
  static constexpr size_t kCatalogueStatementsPerBatch = 250;
  static constexpr int64_t kCatalogueRefreshSeconds = 300;

  DomainHistorySaver(DbPool pool, std::string server_id, RebootLockPolicy lock = RebootLockPolicy::host_default(),
                     TaggedEmitter tagged = {});

  // The overlap check, then the period's rows and catalogue; the first
  // failing batch's error (a failed history batch is logged with its period).
  // As in DBSaver, a period whose history batch fails is kept and written,
  // oldest first, on a later closing tick before that tick's period; its
  // catalogue rows are not kept (the next full refresh writes them).
  Status execute(ZelData& data) override;
  // Writes the periods kept from failed writes, so a stop loses none that
  // the database takes.
  Status shutdown() override;

  // The periods waiting to be written again.
  size_t kept_periods() const { return backlog_.size(); }

 private:
  using Period = KeptPeriod<DomainHistoryInsertRow>;
  void check_overlap(const ZelData& data);
  Status write(const Period& period);
  // Writes kept periods oldest first until one fails; its error, if any.
  Status write_backlog();
  // The same under the reboot lock; nothing to do without kept periods.
  Status store_backlog();
  void keep(Period period);

  DbPool pool_;
  std::string server_id_;
  RebootLockPolicy lock_;
  TaggedEmitter tagged_;
  std::vector<uint32_t> reported_overlap_;
  std::set<DomainUsageKey> catalogued_;
  int64_t catalogue_refreshed_at_ = 0;
  // Kept (not only compared) so a freed registry's address cannot be
  // mistaken for the same registry later.
  SharedDomainOwnerMap catalogue_registry_;
  PeriodBacklog<DomainHistoryInsertRow> backlog_;
};


}  // namespace tessorim
