// Creation of the schema's missing tables with their indexes. Existing
// tables are never altered, dropped or filled; their missing indexes are
// created (an index whose creation once failed is not left out for good).
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"

namespace tessorim {

// Creates every absent table of the schema, in a fixed order, and the
// missing indexes of the tables that exist. Stops at the first failing
// probe or creation of a new table. When anything is missing, it creates
// it under the migration lock, waiting up to 60 seconds for the lock.
Status create_missing_tables(const DbPool& pool);
// The same for a caller that holds the migration lock already.
Status create_missing_tables_under_lock(const DbPool& pool);

Status create_history_x60_table(const DbPool& pool);
Status create_history_vex_table(const DbPool& pool);
Status create_incident_table(const DbPool& pool);
Status create_bursting_events_table(const DbPool& pool);
// tessorim2_history_domain (hourly clear) or tessorim2_history_domain_x60.
Status create_domain_history_tables(const DbPool& pool, std::string_view table, bool hourly);
Status create_domain_table(const DbPool& pool);

}  // namespace tessorim
