// The bursting events in the statistics database: creating their table
// when it is missing, loading every container's recent overuse history
// at start-up, writing buffered events and trimming old ones. The
// bursting history tools trim with the same cleanup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"
// The trimming (cleanup_bursting_events) is shared with the cleanup tool.
#include "db/queries/bursting_events.hpp"
#include "db/engine/sql_value.hpp"
#include "plugins/burster/bursting_event.hpp"
#include "plugins/burster/zels_tracker.hpp"

namespace tessorim {

inline constexpr std::string_view kBurstStorageLogTarget = "tessorim_plugins::burster::storage";
inline constexpr std::string_view kBursterLogTarget = "tessorim_plugins::burster";
// Events per INSERT statement of one write (4 parameters each), so that a
// large backlog stays within every backend's parameter limit.
inline constexpr size_t kBurstEventsPerStatement = 1000;

// Makes sure the table exists, then loads the histories of the last
// `quota_window_sec` seconds. Fails after logging.
Result<BurstHistoryMap> init_bursting_storage(const DbPool& pool, std::string_view server_id,
                                              uint64_t quota_window_sec);

// The histories from each container's anchor (its newest row at or
// before `cutoff`, else the cutoff) on: repeated kinds skipped, an open
// last interval dropped. Fails with the query's error (nothing logged
// beyond the repairs and the database layer's own line).
Result<BurstHistoryMap> load_bursting_history(const DbPool& pool, std::string_view server_id, int64_t cutoff);

// The INSERT statements of one write, rows already stored skipped.
std::vector<BoundQuery> build_bursting_events_insert(const SqlDialect& dialect, std::string_view server_id,
                                                     const std::vector<BurstingEvent>& events,
                                                     size_t per_statement = kBurstEventsPerStatement);

// Writes the events in one transaction; a row whose key is already
// stored (or a second event of one container in one second) is skipped
// and the rest are stored. Nothing is sent for no event.
Status save_bursting_events(const DbPool& pool, std::string_view server_id, const std::vector<BurstingEvent>& events);

}  // namespace tessorim
