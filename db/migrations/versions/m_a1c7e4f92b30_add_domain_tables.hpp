// Revision a1c7e4f92b30, the head: the per-domain history tables and the
// domain catalogue.
#pragma once

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"

namespace tessorim {

Status apply_a1c7e4f92b30_add_domain_tables(const DbPool& pool);

}  // namespace tessorim
