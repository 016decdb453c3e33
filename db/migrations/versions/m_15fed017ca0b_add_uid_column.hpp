// Revision 15fed017ca0b: the vexator history, once keyed by user name,
// rebuilt keyed by uid. The old table is set aside, the current one
// created, every old row copied with its name turned into a uid, and the
// set-aside table dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"

namespace tessorim {

// The set-aside name of the old vexator history table.
inline constexpr std::string_view kHistoryVexAside = "tessorim2_history_vex_48efb1674139";

// What the step asks of the host, replaceable in tests.
struct VexMigrationSeams {
  // The system user database's uid of a name (uid_for_username).
  std::function<Result<uint32_t>(std::string_view)> uid_for_username;
  // Called after each copied row with the count so far; an error ends the
  // copy as a failed statement would (tests interrupt the copy with it).
  std::function<Status(uint64_t copied)> after_row;
};

// The copy runs in one transaction, so an interrupted copy leaves the old
// rows only in the set-aside table and the next run copies them again.
// Rows whose user name has no uid are skipped and counted; two names that
// resolve to one uid keep the first row with a warning.
Status migrate_history_vex_uid(const DbPool& pool, const std::string& server_id, uint64_t page_size,
                               const VexMigrationSeams& seams = {});

}  // namespace tessorim
