// The burst-interval report of zel-bursting-info: the burster's events of
// a window (with each container's last event before it), paired into
// intervals clipped to the window, rendered as a box-drawn table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/sql_value.hpp"

namespace tessorim::bursting {

struct StoredBurstEvent {
  int64_t zel_id = 0;
  int64_t timestamp = 0;
  int16_t event_type = 0;  // 1 is Started; anything else counts as Stopped
};

struct BurstingInterval {
  int64_t zel_id = 0;
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const BurstingInterval&) const = default;
};

// The error for a server ID that is empty or holds anything but ASCII
// letters, digits, ".", "_" and "-".
inline constexpr const char* kInvalidServerId =
    "invalid server_id: must contain only alphanumeric characters, dots, underscores, or hyphens";

// The statement, with the server ID, the window and the container bound as
// parameters; kInvalidServerId for a server ID that fails the check.
Result<BoundQuery, std::string> build_bursting_events_query(const SqlDialect& dialect, const std::string& server_id,
                                                            int64_t from, int64_t to, std::optional<uint32_t> zel_id);

// The events ordered by container, then time; the check's error as a
// CoreError::config, or the query's error.
Result<std::vector<StoredBurstEvent>> load_bursting_events(const DbPool& pool, const std::string& server_id,
                                                           int64_t from, int64_t to, std::optional<uint32_t> zel_id);

// Started/Stopped pairs per container in one pass over the ordered events.
std::vector<BurstingInterval> pair_burst_intervals(const std::vector<StoredBurstEvent>& events, int64_t from,
                                                   int64_t to);

// Local time "%Y-%m-%d %H:%M:%S.000000", or "-" without a calendar date.
std::string format_event_time(int64_t timestamp);

// The table; `width` narrows the columns (wrapping their text) when the
// table is wider, none keeps the natural widths. No final line break.
std::string render_interval_table(const std::vector<BurstingInterval>& intervals,
                                  std::optional<size_t> width = std::nullopt);

// The width of the terminal on standard output, none when it is not one.
std::optional<size_t> stdout_terminal_width();

}  // namespace tessorim::bursting
