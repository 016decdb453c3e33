/*
 * Moves overuse events between the database and the in-memory histories. At start-up the table is
 * ensured first, then the rows since the quota window began are read in order and repaired into
 * strictly alternating lists whose closed time is summed once. Later writes go the other way: a
 * batch of events becomes one or more multi-row INSERT statements, run together as one batch. No
 * state is kept here, so a caller whose save failed still holds its events and can pass them
 * again.
 */
#include "plugins/burster/storage.hpp"

#include <algorithm>
#include <ctime>

#include "core/log.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/migrations/probes.hpp"
#include "db/migrations/table_names.hpp"
#include "plugins/savers/db_saver_x60.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kColumns = "server_id, zel_id, timestamp, event_type";

// A value other than 1, zero included, reads as Stopped.
BurstEventType kind_of(int64_t stored) {
  return stored == 1 ? BurstEventType::Started : BurstEventType::Stopped;
}

Status ensure_table(const DbPool& pool) {
  auto exists = table_exists(pool, schema::kBurstingEvents);
  if (!exists.ok()) return std::move(exists).error();
  if (!exists.value())
    log_info(kBurstStorageLogTarget, "Creating bursting events table: " + std::string(schema::kBurstingEvents));
  // The creation call runs whether or not the table was found; only the log line depends on the
  // probe, so creation has to tolerate an existing table.
  return create_bursting_events_table(pool);
}

}  // namespace

Result<BurstHistoryMap> load_bursting_history(const DbPool& pool, std::string_view server_id, int64_t cutoff) {
  const SqlDialect dialect = pool.dialect();
  uint32_t n = 1;
  const std::string p1 = dialect.placeholder(n);
  const std::string p2 = dialect.placeholder(n);
  const std::string p3 = dialect.placeholder(n);
  const std::string p4 = dialect.placeholder(n);
  const std::string t(schema::kBurstingEvents);
  // The subquery runs per container and finds where its reading starts. With cutoff 1000 and rows
  // at 700, 900 and 1100, it yields 900, so 900 and 1100 are read and the state in force at the
  // cutoff is known. With no row at or before 1000, MAX is NULL and COALESCE falls back to 1000.
  const std::string sql = "SELECT zel_id, timestamp, event_type FROM " + t + " WHERE server_id = " + p1 +
                          " AND timestamp >= ( SELECT COALESCE(MAX(t2.timestamp), " + p2 + ") FROM " + t +
                          " t2 WHERE t2.server_id = " + p3 + " AND t2.zel_id = " + t +
                          ".zel_id AND t2.timestamp <= " + p4 + " ) ORDER BY zel_id, timestamp ASC";
  // The values are bound in the order the placeholders were made, p1 to p4; server and cutoff
  // appear twice because each placeholder takes its own value.
  auto rows = fetch_rows(pool, sql,
                         {SqlValue::Text(std::string(server_id)), SqlValue::Int(cutoff),
                          SqlValue::Text(std::string(server_id)), SqlValue::Int(cutoff)});
  if (!rows.ok()) return std::move(rows).error();

  // The rows come ordered by container, then time.
  struct Loaded {
    std::vector<double> times;
    BurstEventType first = BurstEventType::Stopped;
    BurstEventType last = BurstEventType::Stopped;
  };
  std::map<uint32_t, Loaded> lists;
  for (const auto& row : *rows) {
    const auto id = static_cast<uint32_t>(row_get_i64_or_zero(row, "zel_id"));
    const int64_t time = row_get_i64_or_zero(row, "timestamp");
    const BurstEventType kind_here = kind_of(row_get_i64_or_zero(row, "event_type"));
    auto [it, fresh] = lists.try_emplace(id);
    Loaded& l = it->second;
    if (fresh) {
      l.first = l.last = kind_here;
      l.times.push_back(static_cast<double>(time));
      continue;
    }
    // Keeps the earliest row of a run of equal kinds: Started 100, Started 150, Stopped 200 become
    // 100 and 200, a closed time of 100.
    if (kind_here == l.last) {
      log_debug(kBurstStorageLogTarget, "Skipping consecutive " + std::string(burst_event_type_name(kind_here)) +
                                            " event at timestamp " + std::to_string(time));
      continue;
    }
    l.last = kind_here;
    l.times.push_back(static_cast<double>(time));
  }

  BurstHistoryMap out;
  for (auto& [id, l] : lists) {
    // In an alternating list the length and the first kind tell the last kind. Three entries from
    // Started, or two from Stopped, end in Started, so the last one is dropped. A container still
    // overusing gets a new Started when its state machine is built.
    const bool odd = l.times.size() % 2 == 1;
    if (odd == (l.first == BurstEventType::Started)) {
      log_warn(kBurstStorageLogTarget, "Last interval is not closed — dropping trailing timestamp");
      l.times.pop_back();
    }
    // A container whose only entry was an open start has nothing left and gets no history.
    if (l.times.empty()) continue;
    BurstHistory h;
    h.first_kind = l.first;
    for (const auto& [start, end] : overuse_intervals(l.times, l.first)) h.closed_time += end - start;
    h.timestamps = std::move(l.times);
    out.emplace(id, std::move(h));
  }
  return out;
}

Result<BurstHistoryMap> init_bursting_storage(const DbPool& pool, std::string_view server_id,
                                              uint64_t quota_window_sec) {
  if (auto made = ensure_table(pool); !made.ok()) {
    log_error(kBurstStorageLogTarget, "Failed to init bursting DB schema: " + made.error().display());
    return std::move(made).error();
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The clamp keeps the cast from turning negative and the subtraction from now within range,
  // however large the configured window is.
  const int64_t window = static_cast<int64_t>(std::min<uint64_t>(quota_window_sec, INT64_MAX / 2));
  auto loaded = load_bursting_history(pool, server_id, now - window);
  if (!loaded.ok()) {
    log_error(kBursterLogTarget, "Failed to load bursting history from DB, disabling burster: " +
                                     loaded.error().display());
    return loaded;
  }
  log_info(kBursterLogTarget, "Loaded bursting history intervals: " + std::to_string(loaded->size()) + " ZELs");
  return loaded;
}

std::vector<BoundQuery> build_bursting_events_insert(const SqlDialect& dialect, std::string_view server_id,
                                                     const std::vector<BurstingEvent>& events,
                                                     size_t per_statement) {
  std::vector<BoundQuery> out;
  // A size of zero would never advance the loop below.
  per_statement = std::max<size_t>(1, per_statement);
  for (size_t start = 0; start < events.size(); start += per_statement) {
    const size_t end = std::min(events.size(), start + per_statement);
    std::string values;
    BoundQuery q;
    q.params.reserve((end - start) * 4);
    for (size_t i = start; i < end; ++i) {
      if (i > start) values += ", ";
      // The row index restarts at 0 in each statement, as its parameter list does. 2500 events at
      // 1000 per statement give 1000, 1000 and 500 rows, the last with 2000 parameters pushed in
      // the order of kColumns.
      values += dialect.row_placeholders(4, i - start);
      q.params.push_back(SqlValue::Text(std::string(server_id)));
      q.params.push_back(SqlValue::Int(events[i].zel_id));
      q.params.push_back(SqlValue::Int(events[i].timestamp));
      q.params.push_back(SqlValue::Int(static_cast<int64_t>(events[i].event_type)));
    }
    q.sql = dialect.insert_ignoring_duplicates(schema::kBurstingEvents, kColumns, values);
    out.push_back(std::move(q));
  }
  return out;
}

Status save_bursting_events(const DbPool& pool, std::string_view server_id,
                            const std::vector<BurstingEvent>& events) {
  if (events.empty()) return {};
  log_debug(kBurstStorageLogTarget, "Saving " + std::to_string(events.size()) + " bursting events to DB");
  auto done = execute_batch(pool, build_bursting_events_insert(pool.dialect(), server_id, events));
  if (!done.ok()) return std::move(done).error();
  return {};
}

}  // namespace tessorim
