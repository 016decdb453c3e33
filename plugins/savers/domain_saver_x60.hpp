// DomainSaverX60: rolls the per-domain history up into one row per owner,
// domain and whole UTC hour in tessorim2_history_domain_x60, with the
// hour windows and averaging of the account roll-up. Hours without
// per-domain usage leave no row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine/db_pool.hpp"
#include "plugins/builtin_plugin.hpp"
#include "plugins/savers/db_saver_x60.hpp"
#include "plugins/savers/reboot_lock.hpp"

namespace tessorim {

// One row of tessorim2_history_domain_x60: the owner and domain, then the
// columns of an account hourly row (its `id` unused).
struct DomainX60Row {
  int64_t owner_uid = 0;
  int64_t domain_id = 0;
  X60Row usage;
};

// Upserts the rows into tessorim2_history_domain_x60, at most 100 per
// statement, all in one transaction.
Status insert_domain_x60_rows(const DbPool& pool, const std::vector<DomainX60Row>& rows);

class DomainSaverX60 : public BuiltinPlugin<"DomainSaverX60"> {
 public:
  DomainSaverX60(DbPool pool, std::string server_id, RebootLockPolicy lock = RebootLockPolicy::host_default());

  // Rolls up every complete hour after the last one written; the first
  // failing query or batch ends the run with its error.
  Status execute(ZelData& data) override;

 private:
  DbPool pool_;
  std::string server_id_;
  RebootLockPolicy lock_;
};


}  // namespace tessorim
