/*
 * Creates the two per-domain history tables and then the domain table, stopping at the first
 * error, so the log line appears only when all three calls succeeded. It makes no probes of its
 * own.
 */
#include "db/migrations/versions/m_a1c7e4f92b30_add_domain_tables.hpp"

#include "core/log.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim {

Status apply_a1c7e4f92b30_add_domain_tables(const DbPool& pool) {
  if (auto s = create_domain_history_tables(pool, schema::kHistoryDomain, false); !s.ok()) return s;
  if (auto s = create_domain_history_tables(pool, schema::kHistoryDomainX60, true); !s.ok()) return s;
  if (auto s = create_domain_table(pool); !s.ok()) return s;
  log_info("tessorim_db::migrations::versions::m_a1c7e4f92b30_add_domain_tables",
           "per-domain tables present (revision a1c7e4f92b30)");
  return {};
}

}  // namespace tessorim
