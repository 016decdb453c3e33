// The notifier's interval settings: "90", "30m", "12 hours", "2d", and the
// check that resets both intervals of a pair when either is not usable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessorim {

// The interval every notifier setting falls back to: 12 hours.
inline constexpr int64_t kDefaultNotifyInterval = 43200;

// Seconds of an interval text: leading ASCII digits, then an optional unit
// (s/sec/second/seconds, m/min/minute/minutes, h/hr/hour/hours,
// d/day/days; any case, blanks around it). None for an absent or blank
// text, a missing number, an unknown unit, 0, or a value beyond 64 bits.
std::optional<int64_t> parse_interval(std::optional<std::string_view> text);

// Both intervals when both parse; otherwise (43200, 43200) and the warning
// "StatsNotifier: invalid interval config (admin=..., user=...), falling
// back to default 43200s for both", each text shown as None or Some("...").
std::pair<int64_t, int64_t> check_intervals(std::optional<std::string_view> first,
                                            std::optional<std::string_view> second);

// The text of that warning for the two raw texts.
std::string invalid_interval_message(std::optional<std::string_view> first, std::optional<std::string_view> second);

}  // namespace tessorim
