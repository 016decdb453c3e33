// The SQL texts of the history queries. The server ID is the only bound
// value: builders write the marker "__SID_PH__" wherever it belongs and
// `bind_server_id` turns the markers into placeholders at the end. Every
// other value enters the text as a number the builder writes; keys chosen
// by users only select fixed fragments. Pure text builders, they never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/history/history_types.hpp"
#include "db/engine/db_kind.hpp"

namespace tessorim::history {

inline constexpr std::string_view kServerIdMarker = "__SID_PH__";

// An SQL text with its text parameters (copies of the server ID).
using HistorySql = std::pair<std::string, std::vector<std::string>>;

// A decimal integer as written into a statement.
std::string sql_int(int64_t value);
// A fraction or threshold in the shortest decimal that reads back as the
// same value, without exponent or needless fraction ("0.9", "90").
// A value that is not a finite number becomes NULL, so it matches nothing.
std::string sql_number(double value);

// The server column as the statements of one container (a container id
// or the period rows, id 0) compare it. SQLite plans such a statement on
// the server's (server_id, created) index when it has no statistics, which
// reads every container's rows in the range; its unary plus keeps that
// index out of the plan, so the primary key (id, created, server_id) reads
// only the container's rows. The other servers keep their statistics and
// take the column as it is (a unary plus there would turn a text into a
// number).
std::string_view one_container_server(DbKind kind);

// The WHERE clause of the period rows (id 0) in [from, to).
std::string period_rows_sql(DbKind kind, int64_t from, int64_t to);

// The number of aggregation periods in [from, to), as a sub-select: the
// period rows, never less than 1 so an average never divides by zero.
std::string period_count_sql(DbKind kind, int64_t from, int64_t to);

// The data sub-select " (...) AS data" of a summary over `table`: its raw
// rows in [from, to) with weight 1 and, with a window, the hourly rows of
// `table`_x60 inside the window (weighted by their `time`) in place of the
// raw rows there. `filter` (" AND ...") narrows every part.
std::string window_data_sql(std::string_view table, std::string_view columns, int64_t from, int64_t to,
                            const std::optional<X60Window>& window, std::string_view filter);


// "SUM(<column> * time)" (weighted) or "SUM(<column>)", cast to the
// backend's double-precision float except on MySQL, so the division that
// follows divides a floating-point value (PostgreSQL's REAL keeps only
// about seven digits of a sum).
std::string weighted_avg_sql(bool weighted, DbKind kind, std::string_view column);

// The 29 aggregate items (average, maximum, limit and fault count of the
// seven resources, then the fault total) with their aliases; `period_count`
// is the SQL expression the averages divide by.
std::string aggregate_columns(DbKind kind, std::string_view period_count, bool weighted);

// The alias an order key selects (ASCII case ignored); "aCPU" for an
// unknown key.
std::string_view order_by_alias(std::string_view key);

// Replaces each marker with the backend's next placeholder and adds one
// copy of the server ID per marker.
HistorySql bind_server_id(DbKind kind, std::string_view sql, const std::string& server_id);

// The SQLite time series of a question whose every bucket holds one row
// of the container and at most one period row: the rows themselves,
// newest first and at most the cap, with the values the grouped series
// gives such a bucket (no GROUP BY, no join of grouped period counts).
HistorySql build_single_row_series_query(const HistoryQuery& query);

// The times of the period rows (id 0) in the question's range, ascending.
HistorySql build_period_times_query(DbKind kind, const HistoryQuery& query);

// The time-series (query with an id) or summary statement of a history
// question; the window applies to the summary only.
HistorySql build_history_query(DbKind kind, const HistoryQuery& query, const std::optional<X60Window>& window);

}  // namespace tessorim::history
