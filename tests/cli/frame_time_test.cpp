#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/frame/time_args.hpp"
#include "tests/support/fake_clock.hpp"

namespace tessorim::cli {
namespace {

// Sets the process's time zone for one test and restores it afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr int64_t kNow = 1710000000;  // 2024-03-09 16:00 UTC

struct Expect {
  std::optional<TimeRange> range;  // the range, or else the error below
  std::string message;
  std::vector<std::string> causes;
};

// One case of the time options: --period, --from, --to and the default.
struct RangeCase {
  const char* name;
  const char* zone;
  std::optional<std::string> period, from, to;
  std::string default_period;
  Expect expect;
};

Expect range(int64_t from, int64_t to) { return Expect{TimeRange{from, to}, "", {}}; }
Expect error(std::string message, std::vector<std::string> causes = {}) {
  return Expect{std::nullopt, std::move(message), std::move(causes)};
}

const std::string kNoDigits = "cannot parse integer from empty string";

TEST(TimeArguments, RangesAndTheirErrors) {
  const std::optional<std::string> none;
  // Unix seconds of a few local instants in Europe/Berlin (UTC+1 in winter).
  const int64_t berlin_2024_01_05 = 1704409200;  // 2024-01-05 00:00 CET
  const RangeCase cases[] = {
      {"period with blanks and capital", "UTC", std::string(" 1D "), none, none, "1d", range(kNow - 86400, kNow)},
      {"hours and minutes", "UTC", std::string("1h30m"), none, none, "1d", range(kNow - 5400, kNow)},
      {"bare minutes", "UTC", std::string("90"), none, none, "1d", range(kNow - 5400, kNow)},
      {"day and bare minutes", "UTC", std::string("1d2"), none, none, "1d", range(kNow - 86520, kNow)},
      {"default period", "UTC", none, none, none, "2h", range(kNow - 7200, kNow)},
      {"unknown unit", "UTC", std::string("1w"), none, none, "1d", error("Unknown period unit 'w' in 1w")},
      {"decimal point", "UTC", std::string("1.5h"), none, none, "1d", error("Unknown period unit '.' in 1.5h")},
      {"lower-cased in the message", "UTC", std::string("2X"), none, none, "1d",
       error("Unknown period unit 'x' in 2x")},
      {"blank inside", "UTC", std::string("1d 2h"), none, none, "1d", error("Invalid period: 1d 2h", {kNoDigits})},
      {"unit without digits", "UTC", std::string("d"), none, none, "1d", error("Invalid period: d", {kNoDigits})},
      {"zero", "UTC", std::string("0d"), none, none, "1d", error("Invalid period: 0d")},
      {"blanks only", "UTC", std::string("   "), none, none, "1d", error("Invalid period: ")},
      {"product beyond any duration", "UTC", std::string("99999999999999d"), none, none, "1d",
       error("Invalid period: 99999999999999d")},
      {"group number beyond 64 bits", "UTC", std::string("9999999999999999999s"), none, none, "1d",
       error("Invalid period: 9999999999999999999s", {"number too large to fit in target type"})},
      {"product beyond 64 bits", "UTC", std::string("999999999999999999d"), none, none, "1d",
       error("Invalid period: 999999999999999999d")},
      {"sum beyond 64 bits", "UTC", std::string("106751991167300d106751991167300d"), none, none, "1d",
       error("Invalid period: 106751991167300d106751991167300d")},
      {"bare number beyond 64 bits", "UTC", std::string("99999999999999999999"), none, none, "1d",
       error("number too large to fit in target type")},
      {"bare minutes beyond 64 bits", "UTC", std::string("999999999999999999"), none, none, "1d",
       error("Invalid period: 999999999999999999")},
      {"from date alone", "Europe/Berlin", std::string("2h"), std::string("2024-01-05"), none, "1d",
       range(berlin_2024_01_05, kNow)},
      {"to alone takes the default period, not --period", "Europe/Berlin", std::string("2h"), none,
       std::string("2024-01-05 10:00"), "1d", range(berlin_2024_01_05 + 36000 - 86400, berlin_2024_01_05 + 36000)},
      {"two-digit year", "Europe/Berlin", none, std::string("24-01-05"), std::string("2024-01-05 00:00:30"), "1d",
       range(berlin_2024_01_05, berlin_2024_01_05 + 30)},
      {"two-digit year 70 is 1970", "UTC", none, std::string("70-01-05"), std::string("1970-01-06"), "1d",
       range(4 * 86400, 5 * 86400)},
      {"from equal to to", "UTC", none, std::string("2024-01-05 10:00"), std::string("2024-01-05 10:00"), "1d",
       error("--from (1704448800) must be before --to (1704448800)")},
      {"both malformed: --to is named", "UTC", none, std::string("bad from"), std::string(" bad to "), "1d",
       error("Cannot parse datetime: bad to. Expected YYYY-MM-DD [HH:MM]")},
      {"daylight-saving gap", "Europe/Berlin", none, std::string("2024-03-31 02:30"), none, "1d",
       error("Ambiguous local time")},
      {"repeated hour", "Europe/Berlin", none, none, std::string("2024-10-27 02:30"), "1d",
       error("Ambiguous local time")},
      {"no such day", "UTC", none, std::string("2023-02-29"), none, "1d",
       error("Cannot parse datetime: 2023-02-29. Expected YYYY-MM-DD [HH:MM]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneGuard zone(c.zone);
    testing::FakeClock clock(kNow);
    auto got = check_time_range(c.period, c.from, c.to, c.default_period, clock);
    if (c.expect.range) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), *c.expect.range);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.expect.message);
      EXPECT_EQ(got.error().causes(), c.expect.causes);
    }
  }
}

TEST(TimeArguments, NowMinusAHugePeriodStaysInRange) {
  testing::FakeClock clock(-100);
  auto got = period_to_range(std::to_string(kMaxPeriodSecs) + "s", clock);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), (TimeRange{-100 - kMaxPeriodSecs, -100}));
}

TEST(TimeArguments, TodayAndYesterdayAreLocalMidnights) {
  ZoneGuard zone("Europe/Berlin");
  // 2024-03-31 12:00 CEST: the clocks went forward at 02:00 that night.
  const int64_t noon = 1711879200;
  testing::FakeClock clock(noon);
  auto today = period_to_range(" Today", clock);
  ASSERT_TRUE(today.ok());
  EXPECT_EQ(today.value(), (TimeRange{1711839600, noon}));  // 00:00 CET
  auto yesterday = period_to_range("YESTERDAY", clock);
  ASSERT_TRUE(yesterday.ok());
  EXPECT_EQ(yesterday.value(), (TimeRange{1711753200, 1711839600}));
}

TEST(TimeArguments, MidnightThatNamesNoInstantIsAnError) {
  // Havana moved its clocks from 00:00 to 01:00 on 2024-03-10, and back
  // from 01:00 to 00:00 on 2024-11-03: midnight is missing, then repeated.
  ZoneGuard zone("America/Havana");
  struct Case {
    int64_t now;
    const char* word;
  } cases[] = {
      {1710086400, "today"},      // 2024-03-10 12:00 CDT
      {1710172800, "yesterday"},  // 2024-03-11 12:00 CDT
      {1730653200, "today"},      // 2024-11-03 12:00 CST
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    testing::FakeClock clock(c.now);
    auto got = period_to_range(c.word, clock);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "Ambiguous local time");
  }
}

TEST(TimeArguments, DateTimeFormats) {
  ZoneGuard zone("UTC");
  struct Case {
    const char* text;
    std::optional<int64_t> instant;
  } cases[] = {
      {"2024-01-05", 1704412800},
      {"2024-01-05 10:00", 1704448800},
      {"2024-01-05 10:00:07", 1704448807},
      {"  2024-1-5 9:05  ", 1704445500},
      {"24-01-05 10:00:07", 1704448807},
      {"2024-01-05 10", std::nullopt},
      {"2024-01-05 10:00:07:01", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-01-05 24:00", std::nullopt},
      {"2024-01-05T10:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_datetime(c.text);
    if (c.instant) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), *c.instant);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message().rfind("Cannot parse datetime: ", 0), 0u);
    }
  }
}

TEST(TimeArguments, UserNotFound) {
  EXPECT_EQ(user_not_found("bob", CoreError::user_not_found("bob")).message(), "User 'bob' not found");
  EXPECT_TRUE(user_not_found("bob").causes().empty());
}

}  // namespace
}  // namespace tessorim::cli
