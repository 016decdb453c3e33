// Revision 54d3ae3043dd: the incident table gains dump_time and
// snapshot_count, and the legacy snapshot table goes.
#pragma once

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"

namespace tessorim {

Status apply_54d3ae3043dd_snapshot_changes(const DbPool& pool);

}  // namespace tessorim
