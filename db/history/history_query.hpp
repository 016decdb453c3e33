// The per-container history query: one container's time series or a
// per-container summary, the probe for the hourly table's window, and the
// decoding of result rows. All run to completion on the tool's pool and
// only read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/history/history_sink.hpp"
#include "db/history/history_sql.hpp"
#include "db/history/history_types.hpp"
#include "core/error.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/row_decode.hpp"
#include "db/engine/text_row.hpp"

namespace tessorim::history {

// Runs a history question: a time series ascending by bucket when it has
// an id, else the summary in the order of its key (the hourly rows stand
// in for raw ones inside their window unless `raw_only`). A time series
// with a step of 0 or less is refused; database failures come back as
// they are.
Result<std::vector<HistoryRow>> history_show(const DbPool& pool, const HistoryQuery& query);
// The same rows handed to `out` as they are decoded (a read that fails
// part way may leave some there).
Status history_show_into(const DbPool& pool, const HistoryQuery& query, HistoryRowSink& out);

// The window in which the hourly `table` can replace raw rows of
// [from, to): it spans only hourly rows lying wholly inside the range (a
// row stamped H covers (H - 3600, H], so H from `from` + 3599 up to
// before `to`). None for a range of an hour or less, without asking the
// database, and when no hourly row fits.
Result<std::optional<X60Window>> history_time_range(const DbPool& pool, std::string_view table,
                                                    const std::string& server_id, int64_t from, int64_t to);

// The container ids but 0 with history rows of the server in [from, to),
// ascending, each once: the statement steps from id to id through the
// table's key rather than reading the rows, a few milliseconds for
// thousands of containers. Only SQLite is asked; the other servers answer
// none.
Result<std::vector<int64_t>> history_container_ids(const DbPool& pool, const std::string& server_id, int64_t from,
                                                   int64_t to);

// One result row as a HistoryRow: columns found by name without regard to
// ASCII case (a later one of the same name wins), unreadable values read
// as 0, values rounded to three decimals, the CPU triple divided by 100.
HistoryRow decode_history_row(const TextRow& row, const HistoryQuery& query, bool time_series);

// Runs a history statement and hands each row, decoded as
// decode_history_row decodes it, to `take` with the row it came from, as
// the rows arrive; `take` returns false to stop. The statement sorts on
// temporary files, with the decoding query's sorter threads.
Status for_each_history_row(const DbPool& pool, const HistorySql& statement, const HistoryQuery& decoding,
                            bool time_series, const std::function<bool(const RowView&, HistoryRow&&)>& take);

// How many rows to reserve for a time series over [from, to): its number
// of buckets, at most `cap` and at most kSeriesReservationLimit; 0 for an
// empty range or a step of 0 or less.
inline constexpr uint64_t kSeriesReservationLimit = 1u << 20;
size_t series_reservation(int64_t from, int64_t to, int64_t step, uint32_t cap);

// Logs the safety-cap warning when an uncapped time series came back with
// the default cap's number of rows (its oldest buckets were dropped).
void warn_if_series_capped(const HistoryQuery& query, size_t row_count);

// Log target of the history queries' warnings.
inline constexpr std::string_view kHistoryLogTarget = "tessorim_db::queries";

}  // namespace tessorim::history
