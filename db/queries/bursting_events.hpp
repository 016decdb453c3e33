// The trimming of the bursting-event history, shared by the daemon's
// burster and the bursting-history cleanup tool: per container, the newest
// event at or before the cut (its anchor) stays, every older one goes.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"

namespace tessorim {

// Deletes, for every container of `server_id`, the events older than its
// newest event at or before `cutoff`, in one transaction. Events after the
// cut, containers without an event at or before it and other server IDs
// are untouched. Returns the number of rows deleted.
Result<uint64_t> cleanup_bursting_events(const DbPool& pool, std::string_view server_id, int64_t cutoff);

}  // namespace tessorim
