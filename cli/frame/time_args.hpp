// The tools' time arguments: periods ("1h30m", "90", "today"), local
// date-times ("2024-01-05 10:00") and the (from, to) range of the
// --period, --from and --to options. Instants are Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/frame/tool_error.hpp"
#include "core/clock.hpp"

namespace tessorim::cli {

// A calendar date and time of day without a zone.
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool operator==(const LocalDateTime&) const = default;
};

// A range of instants, from < to for a range that check_time_range gives.
struct TimeRange {
  int64_t from = 0;
  int64_t to = 0;
  bool operator==(const TimeRange&) const = default;
};

// The longest period accepted, in seconds: it stays countable in
// milliseconds in a signed 64-bit number, so no caller overflows on it.
inline constexpr int64_t kMaxPeriodSecs = INT64_MAX / 1000;

// The instant a local date-time names in the process's time zone; none in
// a daylight-saving gap, a repeated hour, or outside the zone's range.
std::optional<int64_t> to_local_timestamp(const LocalDateTime& local);

// Seconds of a period text: groups of ASCII digits each followed by d, h,
// m or s, and an optional final bare number of minutes. Errors: "Invalid
// period: <text>" (with the integer error as cause when a group has no
// digits or too many), "Unknown period unit '<c>' in <text>", and the
// integer error alone for a final number too large to read.
ToolResult<int64_t> parse_period(std::string_view text);

// A date ("%Y-%m-%d", or "%y-%m-%d" when the first "-" is at index 2) with
// an optional " %H:%M" or " %H:%M:%S", read as local time. Errors: "Cannot
// parse datetime: <text>. Expected YYYY-MM-DD [HH:MM]", "Ambiguous local time".
ToolResult<int64_t> parse_datetime(std::string_view text);

// The range of a period text or of the words "today" and "yesterday"
// (trimmed, any case) ending now; now minus a period stops at the
// smallest instant. Errors: those of parse_period, "Ambiguous local time"
// when a local midnight names no single instant.
ToolResult<TimeRange> period_to_range(std::string_view text, Clock& clock = real_clock());

// The range of the --period, --from and --to options: the period's range
// when neither --from nor --to is given, else --to (or now) and --from (or
// --to minus the default period). --to is read first, so its error wins.
// Error "--from (<from>) must be before --to (<to>)" unless from < to.
ToolResult<TimeRange> check_time_range(const std::optional<std::string>& period,
                                       const std::optional<std::string>& from,
                                       const std::optional<std::string>& to, std::string_view default_period,
                                       Clock& clock = real_clock());

// Error "Requested time range too large (max <days> days)" when the range
// spans more than `max_days` days (a chart tool's limit), else none.
ToolStatus check_range_days(const TimeRange& range, int64_t max_days);

// "User '<name>' not found", for a --user name without a system account.
ToolError user_not_found(std::string_view name);
// The same; the lookup failure is dropped.
ToolError user_not_found(std::string_view name, const CoreError& lookup_failure);

}  // namespace tessorim::cli
