// The burst history: appends, trimming to the quota window, overuse time.
#include "plugins/burster/history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessorim {
namespace {

// Drives a burst history through appends, trimming and quota checks. A history keeps one list of
// timestamps whose kinds alternate from first_kind, so the kind of a time follows from its
// position. closed_time holds the length of the finished overuse intervals and has to stay in step
// with the list through append and history_intervals. overuse_time adds the interval still open at
// the given moment, and quota_exceeded compares that sum with the quota.
constexpr auto kStarted = BurstEventType::Started;
constexpr auto kStopped = BurstEventType::Stopped;

// Takes closed_time as given instead of working it out, so a caller must pass a value that fits
// the timestamps: {100, 130, 200} from Started needs 30.
BurstHistory history(std::vector<double> ts, BurstEventType first, double closed) {
  BurstHistory h;
  h.timestamps = std::move(ts);
  h.first_kind = first;
  h.closed_time = closed;
  return h;
}

TEST(BurstHistory, AppendsAlternatingKindsAndRefusesOldTimes) {
  struct Step {
    BurstEventType kind;
    double time;
    std::vector<double> timestamps;  // after the step
    double closed_time;
    std::string error;  // "" when accepted
  };
  // One history runs through these rows, so their order matters. The ignored Stopped at 140 leaves
  // 130 as the latest time, and the ignored Started at 210 leaves 200 as the start, giving 30 +
  // 50.5 = 80.5 at the end.
  const Step steps[] = {
      {kStarted, 100, {100}, 0, ""},
      {kStopped, 130, {100, 130}, 30, ""},
      {kStopped, 140, {100, 130}, 30, ""},  // the same kind twice: ignored
      {kStarted, 130, {100, 130}, 30, "Timestamp 130 must be greater than the latest known one 130!"},
      {kStarted, 129.5, {100, 130}, 30, "Timestamp 129.5 must be greater than the latest known one 130!"},
      {kStarted, 200, {100, 130, 200}, 30, ""},
      {kStarted, 210, {100, 130, 200}, 30, ""},
      {kStopped, 250.5, {100, 130, 200, 250.5}, 80.5, ""},
  };
  BurstHistory h;
  EXPECT_FALSE(h.first_kind.has_value());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.time);
    auto r = h.append(s.kind, s.time);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), s.error);
    EXPECT_EQ(h.timestamps, s.timestamps);
    EXPECT_EQ(h.first_kind, kStarted);
    EXPECT_DOUBLE_EQ(h.closed_time, s.closed_time);
  }
}

TEST(BurstHistory, TrimsToTheWindowKeepingTheOveruseInside) {
  const BurstHistory h = history({100, 130, 200}, kStarted, 30);
  struct Case {
    BurstHistory in;
    double cutoff;
    BurstHistory want;
    double now;
    double overuse;
  };
  // A cutoff between two timestamps becomes the new first one, with the kind in force there.
  // Cutoff 120 cuts 100 to 130 down to 10 seconds, and the interval open since 200 adds 50 at 250,
  // which makes 60.
  const Case cases[] = {
      {h, 120, history({120, 130, 200}, kStarted, 10), 250, 60},
      {h, 150, history({150, 200}, kStopped, 0), 250, 50},
      {h, 300, history({300}, kStarted, 0), 310, 10},
      {h, 130, history({130, 200}, kStopped, 0), 250, 50},   // at a timestamp: no cutoff inserted
      {h, 100, h, 250, 80},                                   // nothing before the cutoff
      {h, 50, h, 250, 80},
      {history({100, 130}, kStarted, 30), 200, history({200}, kStopped, 0), 500, 0},
      {history({100, 130}, kStarted, 30), 110, history({110, 130}, kStarted, 20), 500, 20},
      {history({90, 100, 130}, kStopped, 30), 95, history({95, 100, 130}, kStopped, 30), 500, 30},
      {BurstHistory{}, 100, BurstHistory{}, 500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cutoff);
    const BurstHistory got = history_intervals(c.in, c.cutoff);
    EXPECT_EQ(got.timestamps, c.want.timestamps);
    EXPECT_EQ(got.first_kind, c.want.first_kind);
    EXPECT_DOUBLE_EQ(got.closed_time, c.want.closed_time);
    EXPECT_DOUBLE_EQ(overuse_time(got, c.now), c.overuse);
  }
}

TEST(BurstHistory, OveruseIntervalsPairEachStartWithItsSuccessor) {
  using Intervals = std::vector<std::pair<double, double>>;
  EXPECT_EQ(overuse_intervals({100, 130, 200}, kStarted), (Intervals{{100, 130}}));
  EXPECT_EQ(overuse_intervals({100, 130, 200, 260}, kStarted), (Intervals{{100, 130}, {200, 260}}));
  // A leading Stopped has its start outside the list, so pairing begins at 200.
  EXPECT_EQ(overuse_intervals({130, 200, 260}, kStopped), (Intervals{{200, 260}}));
  EXPECT_EQ(overuse_intervals({130}, kStarted), Intervals{});
}

TEST(BurstHistory, QuotaIsExceededWhenTheOveruseTimeReachesIt) {
  // The interval is open from 0, so the overuse time equals the time passed in, and 300 of 300
  // already counts as exceeded.
  const BurstHistory open = history({0}, kStarted, 0);
  EXPECT_FALSE(quota_exceeded(open, 299.5, 300));
  EXPECT_TRUE(quota_exceeded(open, 300, 300));
  // 20 closed seconds and an interval open for 290 seconds.
  const BurstHistory mixed = history({0, 20, 710}, kStarted, 20);
  EXPECT_DOUBLE_EQ(overuse_time(mixed, 1000), 310);
  EXPECT_TRUE(quota_exceeded(mixed, 1000, 300));
  EXPECT_FALSE(quota_exceeded(history({0, 300}, kStarted, 300), 1000, 301));
}

}  // namespace
}  // namespace tessorim
