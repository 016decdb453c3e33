/*
 * Turns the text of time options into Unix seconds. check_time_range is the entry for the three
 * options and leads either to period_to_range or to parse_datetime. A date text passes through
 * match_format, which yields calendar fields, and then to_local_timestamp, which finds the one
 * instant they name in the process's zone. The day-number helpers do the calendar arithmetic
 * without the C library, so only the zone rules come from localtime_r. Failures travel up as
 * ToolError values.
 */
#include "cli/frame/time_args.hpp"

#include <time.h>

#include <array>
#include <cctype>
#include <limits>
#include <vector>

#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim::cli {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. For 2024-01-05, y becomes 2023, era 5, yoe 23, doy 310 and doe 8710, which gives
  // day 19727.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down; yoe
  // then stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

LocalDateTime civil_from_days(int64_t z) {
  // The inverse of days_from_civil: day 19727 gives era 5, doe 8710, yoe 23, doy 310 and mp 10,
  // hence 2024-01-05.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The leap days passed so far are taken out before dividing by 365; without that, the last days
  // of some years would fall into the next one.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  LocalDateTime out;
  out.year = static_cast<int>(yoe + era * 400 + (m <= 2));
  out.month = static_cast<int>(m);
  out.day = static_cast<int>(d);
  return out;
}

bool days_valid(int year, int month, int day) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (month < 1 || month > 12 || day < 1) return false;
  // February 29 is valid in 2024 and 2000 but not in 1900.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::optional<struct tm> local_tm(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  // localtime_r fails when the year does not fit its int field.
  if (::localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return tm;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  // Subtracting a positive number can only overflow downward, and a negative one only upward, so
  // the sign of b picks the limit.
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? INT64_MIN : INT64_MAX;
  return out;
}

std::string_view trim_any(std::string_view text) {
  // Text that is not valid UTF-8 is trimmed byte by byte instead.
  if (is_valid_utf8(text)) return trim_unicode(text);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The byte length of the character starting at text[i]: a whole UTF-8
// sequence when one starts there, else the single byte.
size_t char_length(std::string_view text, size_t i) {
  const unsigned char b = static_cast<unsigned char>(text[i]);
  // The lead byte proposes a length and the validity check confirms it. 0xC3 0xA9 gives 2, while
  // 0xC3 at the end of the text gives 1. The result is at least 1, so parse_period moves forward.
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + n > text.size() || !is_valid_utf8(text.substr(i, n))) n = 1;
  return n;
}

ToolError invalid_period(std::string_view text) { return ToolError("Invalid period: " + std::string(text)); }

// A run of 1..max_digits ASCII digits at text[pos], advancing pos.
std::optional<int> read_number(std::string_view text, size_t& pos, size_t min_digits, size_t max_digits) {
  size_t n = 0;
  int value = 0;
  // The callers ask for at most four digits, so value cannot overflow.
  while (pos + n < text.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(text[pos + n]))) {
    value = value * 10 + (text[pos + n] - '0');
    ++n;
  }
  // On failure pos stays where it was.
  if (n < min_digits) return std::nullopt;
  pos += n;
  return value;
}

bool read_char(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Blanks between the date and the time: one or more, as strptime's " ".
bool read_blanks(std::string_view text, size_t& pos) {
  const size_t start = pos;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  return pos > start;
}

enum class TimePart { Minutes, Seconds, None };

// One format of the family on the whole text; none unless it all matches.
std::optional<LocalDateTime> match_format(std::string_view text, bool two_digit_year, TimePart part) {
  LocalDateTime dt;
  size_t pos = 0;
  if (two_digit_year) {
    auto y = read_number(text, pos, 2, 2);
    if (!y) return std::nullopt;
    // Two-digit years pivot at 70: 69 means 2069 and 70 means 1970.
    dt.year = *y < 70 ? 2000 + *y : 1900 + *y;
  } else {
    auto y = read_number(text, pos, 1, 4);
    if (!y) return std::nullopt;
    dt.year = *y;
  }
  // Each step runs only if the one before it succeeded, so a missing month also leaves day empty
  // and one test covers both.
  auto month = read_char(text, pos, '-') ? read_number(text, pos, 1, 2) : std::nullopt;
  auto day = month && read_char(text, pos, '-') ? read_number(text, pos, 1, 2) : std::nullopt;
  if (!day || !days_valid(dt.year, *month, *day)) return std::nullopt;
  dt.month = *month;
  dt.day = *day;
  if (part != TimePart::None) {
    if (!read_blanks(text, pos)) return std::nullopt;
    auto hour = read_number(text, pos, 1, 2);
    auto minute = hour && read_char(text, pos, ':') ? read_number(text, pos, 1, 2) : std::nullopt;
    if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
    dt.hour = *hour;
    dt.minute = *minute;
    if (part == TimePart::Seconds) {
      auto second = read_char(text, pos, ':') ? read_number(text, pos, 1, 2) : std::nullopt;
      if (!second || *second > 59) return std::nullopt;
      dt.second = *second;
    }
  }
  // Leftover text rejects the format. This is how "10:00:30" fails as Minutes and goes on to match
  // as Seconds.
  if (pos != text.size()) return std::nullopt;
  return dt;
}

}  // namespace

std::optional<int64_t> to_local_timestamp(const LocalDateTime& local) {
  ::tzset();
  // The local date-time read as UTC; each instant it may name lies one of
  // the zone's UTC offsets away. The offsets in use around it are sampled
  // a quarter day apart, which finds every offset of a transition.
  const int64_t as_utc = days_from_civil(local.year, local.month, local.day) * 86400 + local.hour * 3600 +
                         local.minute * 60 + local.second;
  std::vector<long> offsets;
  // Nine samples cover a day on either side of as_utc. Duplicates are dropped, so a zone without a
  // nearby change leaves one offset to try.
  for (int k = -4; k <= 4; ++k) {
    auto tm = local_tm(as_utc + k * 21600);
    if (!tm) continue;
    bool seen = false;
    for (long o : offsets) seen = seen || o == tm->tm_gmtoff;
    if (!seen) offsets.push_back(tm->tm_gmtoff);
  }
  std::optional<int64_t> found;
  for (long offset : offsets) {
    const int64_t t = as_utc - offset;
    auto tm = local_tm(t);
    // A candidate counts only if the zone really uses that offset at t. Take a change from +1 to
    // +2 hours at 01:00 UTC: local 02:30 gives 01:30 UTC, where +2 applies, and 00:30 UTC, where
    // +1 applies. Both fail and the skipped time yields none. When the clock goes back, both hold
    // and the time is ambiguous.
    if (!tm || tm->tm_gmtoff != offset) continue;
    if (tm->tm_year + 1900 != local.year || tm->tm_mon + 1 != local.month || tm->tm_mday != local.day ||
        tm->tm_hour != local.hour || tm->tm_min != local.minute || tm->tm_sec != local.second)
      continue;
    if (found && *found != t) return std::nullopt;  // a repeated hour
    found = t;
  }
  return found;
}

ToolResult<int64_t> parse_period(std::string_view text) {
  // Groups add up in any order and may repeat: "1h30m" is 3600 + 1800 = 5400, and so is "90", read
  // as minutes.
  int64_t sum = 0;
  std::string digits;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      ++i;
      continue;
    }
    const size_t len = char_length(text, i);
    // The unit is cut as a whole character so that the error message does not show half of a
    // multi-byte one.
    const std::string_view unit = text.substr(i, len);
    i += len;
    auto value = parse_i64(digits);
    if (!value.ok()) return ToolError("Invalid period: " + std::string(text), value.error());
    // Clearing makes each unit need its own number: "1hm" fails at the "m", where parse_i64 gets
    // no digits.
    digits.clear();
    int64_t scale = 0;
    if (unit == "d") {
      scale = 86400;
    } else if (unit == "h") {
      scale = 3600;
    } else if (unit == "m") {
      scale = 60;
    } else if (unit == "s") {
      scale = 1;
    } else {
      return ToolError("Unknown period unit '" + std::string(unit) + "' in " + std::string(text));
    }
    int64_t product = 0;
    if (__builtin_mul_overflow(value.value(), scale, &product) || __builtin_add_overflow(sum, product, &sum))
      return invalid_period(text);
  }
  if (!digits.empty()) {
    auto value = parse_i64(digits);
    if (!value.ok()) return ToolError(value.error());
    int64_t product = 0;
    if (__builtin_mul_overflow(value.value(), int64_t{60}, &product) || __builtin_add_overflow(sum, product, &sum))
      return invalid_period(text);
  }
  // Only digits reach parse_i64, so sum is never negative and the zero test is enough. It also
  // rejects an empty text and "0h".
  if (sum == 0 || sum > kMaxPeriodSecs) return invalid_period(text);
  return sum;
}

ToolResult<int64_t> parse_datetime(std::string_view text) {
  const std::string_view trimmed = trim_any(text);
  // "24-01-05" has its first "-" at index 2 and "2024-01-05" at index 4.
  const bool two_digit_year = trimmed.find('-') == 2;
  for (TimePart part : {TimePart::Minutes, TimePart::Seconds, TimePart::None}) {
    auto local = match_format(trimmed, two_digit_year, part);
    if (!local) continue;
    auto instant = to_local_timestamp(*local);
    // The first format that matches is final: a date that fits but names no single instant ends
    // here and tries no other format.
    if (!instant) return ToolError("Ambiguous local time");
    return *instant;
  }
  return ToolError("Cannot parse datetime: " + std::string(trimmed) + ". Expected YYYY-MM-DD [HH:MM]");
}

ToolResult<TimeRange> period_to_range(std::string_view text, Clock& clock) {
  // The clock is read once, so the day arithmetic and the end of the range use the same instant.
  const int64_t now = clock.unix_now();
  // The lowered text also goes to parse_period, so "1H" is accepted here although parse_period
  // itself knows only lower-case units. Its errors quote the lowered text.
  const std::string word = ascii_lower(trim_any(text));
  if (word == "today" || word == "yesterday") {
    ::tzset();
    auto now_tm = local_tm(now);
    if (!now_tm) return ToolError("Ambiguous local time");
    const int64_t today = days_from_civil(now_tm->tm_year + 1900, now_tm->tm_mon + 1, now_tm->tm_mday);
    // Midnights are found by calendar day, not by subtracting 86400, because a day with a clock
    // change lasts longer or shorter than 24 hours.
    auto midnight = [](int64_t day) { return to_local_timestamp(civil_from_days(day)); };
    auto today_start = midnight(today);
    if (!today_start) return ToolError("Ambiguous local time");
    if (word == "today") return TimeRange{*today_start, now};
    auto yesterday_start = midnight(today - 1);
    if (!yesterday_start) return ToolError("Ambiguous local time");
    return TimeRange{*yesterday_start, *today_start};
  }
  auto seconds = parse_period(word);
  if (!seconds.ok()) return std::move(seconds).error();
  return TimeRange{saturating_sub(now, seconds.value()), now};
}

ToolResult<TimeRange> check_time_range(const std::optional<std::string>& period,
                                       const std::optional<std::string>& from,
                                       const std::optional<std::string>& to, std::string_view default_period,
                                       Clock& clock) {
  // A period given beside --from or --to is not read, so even a malformed one raises no error.
  if (!from && !to) return period_to_range(period ? std::string_view(*period) : default_period, clock);
  const int64_t now = clock.unix_now();
  int64_t to_v = now;
  if (to) {
    auto parsed = parse_datetime(*to);
    if (!parsed.ok()) return std::move(parsed).error();
    to_v = parsed.value();
  }
  int64_t from_v = 0;
  if (from) {
    auto parsed = parse_datetime(*from);
    if (!parsed.ok()) return std::move(parsed).error();
    from_v = parsed.value();
  } else {
    // Here the default goes straight to parse_period, so it has to be a lower-case duration; the
    // words "today" and "yesterday" work only through period_to_range.
    auto seconds = parse_period(default_period);
    if (!seconds.ok()) return std::move(seconds).error();
    from_v = saturating_sub(to_v, seconds.value());
  }
  if (from_v >= to_v)
    return ToolError("--from (" + std::to_string(from_v) + ") must be before --to (" + std::to_string(to_v) + ")");
  return TimeRange{from_v, to_v};
}

ToolError user_not_found(std::string_view name) { return ToolError("User '" + std::string(name) + "' not found"); }

ToolError user_not_found(std::string_view name, const CoreError&) { return user_not_found(name); }

ToolStatus check_range_days(const TimeRange& range, int64_t max_days) {
  int64_t span = 0;
  // For a range with from < to the difference can only overflow upward, so it counts as the
  // longest span.
  if (__builtin_sub_overflow(range.to, range.from, &span)) span = std::numeric_limits<int64_t>::max();
  // The limit itself passes: with max_days 30, a span of 2592000 seconds is accepted and 2592001
  // is not.
  if (span > max_days * 86400)
    return ToolError("Requested time range too large (max " + std::to_string(max_days) + " days)");
  return {};
}

}  // namespace tessorim::cli
