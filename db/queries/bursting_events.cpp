/*
 * Trims old bursting events in two steps: one grouped query finds each container's anchor, then a
 * batch runs one DELETE per container.
 */
#include "db/queries/bursting_events.hpp"

#include <string>
#include <vector>

#include "db/engine/dialect.hpp"
#include "db/engine/row_decode.hpp"
#include "db/engine/statements.hpp"
#include "db/engine/text_row.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim {

Result<uint64_t> cleanup_bursting_events(const DbPool& pool, std::string_view server_id, int64_t cutoff) {
  const std::string table(schema::kBurstingEvents);
  uint32_t n = 1;
  // Grouping leaves out containers with no event up to the cutoff, so no DELETE is built for them.
  std::string anchors = "SELECT zel_id, MAX(timestamp) AS anchor FROM " + table + " WHERE server_id = " +
                        next_placeholder(pool.kind(), n);
  anchors += " AND timestamp <= " + next_placeholder(pool.kind(), n) + " GROUP BY zel_id";
  auto rows = fetch_rows(pool, anchors, {SqlValue::Text(std::string(server_id)), SqlValue::Int(cutoff)});
  if (!rows.ok()) return std::move(rows).error();

  std::vector<BoundQuery> deletes;
  deletes.reserve(rows.value().size());
  for (const TextRow& row : rows.value()) {
    uint32_t p = 1;
    std::string sql = "DELETE FROM " + table + " WHERE server_id = " + next_placeholder(pool.kind(), p);
    sql += " AND zel_id = " + next_placeholder(pool.kind(), p);
    // Strictly less, so the anchor itself stays. With events at 10, 20 and 30 and a cutoff of 25,
    // the anchor is 20 and only the event at 10 goes.
    sql += " AND timestamp < " + next_placeholder(pool.kind(), p);
    deletes.push_back({std::move(sql),
                       {SqlValue::Text(std::string(server_id)),
                        SqlValue::Int(parse_opt_i64(text_row_value(row, "zel_id")).value_or(0)),
                        SqlValue::Int(parse_opt_i64(text_row_value(row, "anchor")).value_or(0))}});
  }
  if (deletes.empty()) return uint64_t{0};
  return execute_batch(pool, deletes);
}

}  // namespace tessorim
