// The vexator's per-user history: raw rows, rows merged into time
// buckets, or one row per user over the whole range. The server ID is the
// only bound value; every other value is written as a number.
#pragma once

#include <cstdint>
#include <vector>

#include "db/history/history_types.hpp"
#include "core/error.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/sql_value.hpp"

namespace tessorim::history {

// The statement of a raw or bucketed question, its final LIMIT lowered to
// `cap` (or added), skipping the first `offset` rows when that is not 0.
Result<BoundQuery> build_vex_history_query(DbKind kind, const VexHistoryQuery& query,
                                           uint32_t cap = kVexHistoryRowCap, uint64_t offset = 0);

// The number of rows (raw) or buckets (bucketed) the question's range holds.
BoundQuery build_vex_history_count(DbKind kind, const VexHistoryQuery& query);

// Runs a raw or bucketed question: rows ascending by ts, at most the
// question's limit and `cap`; when the range holds more, the newest are
// kept. Unreadable values read as 0; database failures come back as they
// are.
Result<std::vector<VexHistoryRow>> query_vex_history(const DbPool& pool, const VexHistoryQuery& query,
                                                     uint32_t cap = kVexHistoryRowCap);

// What a chart draws: the raw rows of one uid over [from, to), oldest
// first, up to the minute grid's cap of 1,000,000 rows rather than the
// query's default cap, so a chart covers its whole range.
inline constexpr uint32_t kVexChartRowCap = 1000000;
Result<std::vector<VexHistoryRow>> query_vex_chart_rows(const DbPool& pool, uint32_t uid, const std::string& server_id,
                                                        int64_t from, int64_t to);

// One row per user over [from, to): the sums divided by the range's
// length in minutes rounded up (at least 1), the limits' maximum, the
// cause bits of any row; ts is the range's start. Ascending by uid.
// `bucketed` and `step` are not used.
Result<BoundQuery> build_vex_history_grouped_query(DbKind kind, const VexHistoryQuery& query,
                                                   uint32_t cap = kVexHistoryRowCap);
Result<std::vector<VexHistoryRow>> query_vex_history_grouped(const DbPool& pool, const VexHistoryQuery& query,
                                                             uint32_t cap = kVexHistoryRowCap);

}  // namespace tessorim::history
