/*
 * Probes for the hourly history table and creates it only when it is absent; an existing table is
 * left as it is, without a look at its columns.
 */
#include "db/migrations/versions/m_48efb1674139_init.hpp"

#include "db/migrations/create_tables.hpp"
#include "db/migrations/probes.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim {

Status apply_48efb1674139_init(const DbPool& pool) {
  auto exists = table_exists(pool, schema::kHistoryX60);
  if (!exists.ok()) return std::move(exists).error();
  if (!exists.value()) return create_history_x60_table(pool);
  return {};
}

}  // namespace tessorim
