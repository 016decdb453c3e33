// Revision 48efb1674139, the first of the chain: ensures the hourly
// history table.
#pragma once

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"

namespace tessorim {

Status apply_48efb1674139_init(const DbPool& pool);

}  // namespace tessorim
