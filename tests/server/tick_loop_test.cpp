// The tick loop: shutdown checks, the due rule, run and tick timing, the
// breakdown and the sleep slices, all on a fake clock.
#include "server/tick_loop.hpp"

#include <gtest/gtest.h>

#include "core/shutdown.hpp"
#include "tests/server/pipeline_fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using namespace std::chrono_literals;
using testing::FakePlugin;
using testing::LogCapture;
using testing::StoppingClock;

// Plugins keep a pointer to clock_, which is declared before pipeline_ and so is destroyed after
// it.
class TickLoopTest : public ::testing::Test {
 protected:
  // The returned reference stays good while more plugins are added, since the vector moves only
  // the owning pointers; pipeline_.clear() ends it.
  FakePlugin& add(std::string name, uint32_t order = 1000) {
    auto p = std::make_unique<FakePlugin>(std::move(name), order, &clock_);
    FakePlugin& ref = *p;
    pipeline_.push_back(std::move(p));
    return ref;
  }
  // Each call gives a loop without any recorded starts. Tests that need the periods or the
  // schedule to carry over keep one loop in a variable.
  TickLoop make_loop(uint64_t interval = 5) {
    return TickLoop(pipeline_, interval, clock_.flag, TickLoopServices{clock_, reports_, recovery_});
  }

  StoppingClock clock_;
  InactiveReportScope reports_;
  SchemaRecovery recovery_;
  std::vector<std::unique_ptr<Plugin>> pipeline_;
};

// The start event is logged even so, but the flag is looked at before the first tick, leaving
// neither runs nor sleeps.
TEST_F(TickLoopTest, FlagAlreadySetRunsNoPlugin) {
  LogCapture cap;
  FakePlugin& a = add("a");
  clock_.flag = true;
  make_loop().run();
  auto start = cap.find("Event loop starting");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(LogCapture::field(*start, "interval_secs"), "5");
  EXPECT_EQ(LogCapture::field(*start, "plugin_count"), "1");
  EXPECT_TRUE(cap.contains("Shutdown signal received"));
  EXPECT_EQ(a.runs, 0);
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(TickLoopTest, ProcessWideFlagIsUsableByTheLoop) {
  // The flag belongs to the whole process, so it is cleared here and again at the end to keep it
  // from leaking into other tests.
  reset_shutdown_for_tests();
  EXPECT_FALSE(shutdown_requested());
  request_shutdown();
  EXPECT_TRUE(shutdown_requested());
  FakePlugin& a = add("a");
  LogCapture cap;
  run_event_loop(pipeline_, 5, shutdown_flag(), TickLoopServices{clock_, reports_, recovery_});
  EXPECT_EQ(a.runs, 0);
  EXPECT_TRUE(cap.contains("Shutdown signal received"));
  reset_shutdown_for_tests();
  EXPECT_FALSE(shutdown_requested());
}

TEST_F(TickLoopTest, FlagSetDuringARunLetsTheTickFinish) {
  LogCapture cap;
  FakePlugin& a = add("a");
  FakePlugin& b = add("b");
  // Set in the middle of the tick: b, next in line, still runs because the flag is not consulted
  // between plugins.
  a.on_run = [&](ZelData&) { clock_.flag = true; };
  make_loop().run();
  EXPECT_EQ(a.runs, 1);
  EXPECT_EQ(b.runs, 1);
  EXPECT_TRUE(clock_.sleeps.empty()) << "the flag is checked before the first sleep slice";
  EXPECT_TRUE(cap.contains("Shutdown signal received"));
}

TEST_F(TickLoopTest, ShutdownDuringSleepEndsWithinOneSlice) {
  LogCapture cap;
  FakePlugin& a = add("a");
  // Three slices of 250 ms are 0.75 s of a 5 s wait, so a loop that slept to the end of the
  // interval would show 20 sleeps.
  clock_.stop_after_sleeps = 3;
  make_loop().run();
  EXPECT_EQ(a.runs, 1);
  EXPECT_EQ(clock_.sleeps.size(), 3u);
  EXPECT_TRUE(cap.contains("Shutdown signal received"));
}

// The plugin that took 0 ms counts in plugins_run but is left out of the breakdown. The tick time
// is the sum of the runs, 0 + 7 + 7 + 9 = 23 ms, and b stays ahead of c on equal times.
TEST_F(TickLoopTest, BreakdownListsNonZeroRunsSlowestFirst) {
  LogCapture cap;
  add("a").run_time = 0ms;
  add("b").run_time = 7ms;
  add("c").run_time = 7ms;
  add("d").run_time = 9ms;
  auto loop = make_loop();
  loop.tick();
  auto rec = cap.find("Tick complete");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->level, LogLevel::Debug);
  EXPECT_EQ(LogCapture::field(*rec, "plugins_run"), "4");
  EXPECT_EQ(LogCapture::field(*rec, "breakdown"), "\"d=9,b=7,c=7\"");
  EXPECT_EQ(LogCapture::field(*rec, "tick_ms"), "23");
  EXPECT_EQ(LogCapture::field(*rec, "interval_ms"), "5000");
}

TEST_F(TickLoopTest, BreakdownOfZeroSevenSeven) {
  LogCapture cap;
  add("a").run_time = 0ms;
  add("b").run_time = 7ms;
  add("c").run_time = 7ms;
  make_loop().tick();
  auto rec = cap.find("Tick complete");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(LogCapture::field(*rec, "plugins_run"), "3");
  EXPECT_EQ(LogCapture::field(*rec, "breakdown"), "\"b=7,c=7\"");
}

TEST_F(TickLoopTest, NoTickEventWithoutDebug) {
  LogCapture cap(LogLevel::Info);
  add("a").run_time = 7ms;
  make_loop().tick();
  EXPECT_FALSE(cap.contains("Tick complete"));
}

TEST_F(TickLoopTest, EmptyPipelineReportsNothingRunAndSleepsTheInterval) {
  LogCapture cap;
  // An interval of 5 s is 20 slices of 250 ms, so the flag goes up with the last slice of the
  // first wait and no second tick starts.
  clock_.stop_after_sleeps = 20;
  make_loop().run();
  auto rec = cap.find("Tick complete");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(LogCapture::field(*rec, "plugins_run"), "0");
  EXPECT_EQ(LogCapture::field(*rec, "breakdown"), "\"\"");
  ASSERT_EQ(clock_.sleeps.size(), 20u);
  for (auto s : clock_.sleeps) EXPECT_EQ(s, 250ms);
}

TEST_F(TickLoopTest, SlowRunEventsAreStrictlyOverOneSecond) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds took;
    const char* message;  // nullptr: no event
    LogLevel level;
  };
  // The limit is compared at full precision: 1 ns over a second already logs, although the
  // reported elapsed_ms is then cut down to 1000. The level in the rows without a message is not
  // checked.
  const Case cases[] = {
      {"P", 1000ms, nullptr, LogLevel::Debug},
      {"P", 1001ms, "Plugin execution took >1s", LogLevel::Debug},
      {"P", 1000ms + 1ns, "Plugin execution took >1s", LogLevel::Debug},
      {"DomainHistorySaver", 1000ms, nullptr, LogLevel::Warn},
      {"DomainHistorySaver", 2500ms, "Per-domain plugin execution took >1s", LogLevel::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.took.count()));
    // add() appends, so the plugin of the case before would otherwise run in this tick too.
    pipeline_.clear();
    LogCapture cap;
    add(c.name).run_time = c.took;
    make_loop(60).tick();
    // Both texts are searched because the per-domain one has a small "plugin" and does not contain
    // the other.
    const bool any = cap.contains("Plugin execution took >1s") || cap.contains("Per-domain plugin execution took >1s");
    if (c.message == nullptr) {
      EXPECT_FALSE(any);
      continue;
    }
    auto rec = cap.find(c.message);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->level, c.level);
    EXPECT_EQ(LogCapture::field(*rec, "plugin"), "\"" + std::string(c.name) + "\"");
    EXPECT_EQ(LogCapture::field(*rec, "elapsed_ms"),
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.took).count()));
  }
}

// The fake moves the clock before it returns its error, so the 3 s do pass; only the failure is
// logged for them.
TEST_F(TickLoopTest, FailedSlowRunIsNotASlowRunEvent) {
  LogCapture cap;
  FakePlugin& p = add("P");
  p.run_time = 3s;
  p.fail_with = CoreError::plugin("P", "boom");
  make_loop(60).tick();
  EXPECT_FALSE(cap.contains("Plugin execution took >1s"));
  EXPECT_TRUE(cap.contains("Plugin 'P' execution failed: plugin"));
}

TEST_F(TickLoopTest, SleepCoversTheRestOfTheInterval) {
  struct Case {
    std::chrono::nanoseconds tick;
    bool warns;
    std::chrono::nanoseconds slept;
    size_t slices;
  };
  // After 4100 ms there are 900 ms left, slept as three slices of 250 ms and one of 150 ms. A tick
  // of exactly 5000 ms leaves nothing to sleep and already counts as too long.
  const Case cases[] = {
      {0ms, false, 5s, 20},
      {4900ms, false, 100ms, 1},
      {4100ms, false, 900ms, 4},
      {5000ms, true, 0ms, 0},
      {7s, true, 0ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tick.count());
    pipeline_.clear();
    clock_.sleeps.clear();
    LogCapture cap;
    add("a").run_time = c.tick;
    // A new loop for each case takes its schedule from its own first tick, so the clock need not
    // be set back.
    auto loop = make_loop(5);
    EXPECT_TRUE(loop.iterate());
    auto warn = cap.find("Tick took longer than interval \u2014 no sleep");
    EXPECT_EQ(warn != nullptr, c.warns);
    if (warn) {
      EXPECT_EQ(warn->level, LogLevel::Warn);
      EXPECT_EQ(LogCapture::field(*warn, "elapsed_ms"),
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.tick).count()));
      EXPECT_EQ(LogCapture::field(*warn, "interval_ms"), "5000");
    }
    std::chrono::nanoseconds total{0};
    for (auto s : clock_.sleeps) {
      EXPECT_LE(s, 250ms);
      total += s;
    }
    EXPECT_EQ(total, c.slept);
    EXPECT_EQ(clock_.sleeps.size(), c.slices);
  }
}

TEST_F(TickLoopTest, PeriodCountsWholeSecondsSinceTheLastStartEvenAfterFailure) {
  LogCapture cap(LogLevel::Info);
  FakePlugin& hourly = add("Hourly");
  hourly.period_ = 3600;
  hourly.fail_with = CoreError::plugin("Hourly", "boom");
  auto loop = make_loop();
  loop.tick();
  EXPECT_EQ(hourly.runs, 1);
  // Now 3599.999 s after the first start, which counts as 3599 whole seconds and is below the
  // period; the extra millisecond below makes it 3600.
  clock_.advance(3599s + 999ms);
  loop.tick();
  EXPECT_EQ(hourly.runs, 1) << "a failed run counts as a start";
  clock_.advance(1ms);
  loop.tick();
  EXPECT_EQ(hourly.runs, 2);
}

TEST_F(TickLoopTest, PeriodZeroAndNoPeriodRunEveryTick) {
  LogCapture cap(LogLevel::Info);
  FakePlugin& zero = add("Zero");
  zero.period_ = 0;
  FakePlugin& none = add("None");
  auto loop = make_loop();
  // No time passes between these ticks, as tick() does not sleep and the runs take 0 ms. A period
  // of 0 is thus met by 0 elapsed seconds.
  for (int i = 0; i < 3; ++i) loop.tick();
  EXPECT_EQ(zero.runs, 3);
  EXPECT_EQ(none.runs, 3);
}

// The period runs from the plugin's own last start, not from the start of the tick. 4.9 s count as
// 4 whole seconds, so the second tick skips Five; on the third it would start at 10.1 s, 9.9 s
// after its last start, and runs.
TEST_F(TickLoopTest, PeriodEqualToIntervalSkipsWhenEarlierPluginsRanFaster) {
  LogCapture cap(LogLevel::Info);
  FakePlugin& first = add("First");
  FakePlugin& five = add("Five");
  five.period_ = 5;
  first.run_time = 200ms;
  auto loop = make_loop(5);
  EXPECT_TRUE(loop.iterate());  // Five starts at 0.2 s; sleep to 5.0 s
  first.run_time = 100ms;
  EXPECT_TRUE(loop.iterate());  // Five would start at 5.1 s: 4.9 s later
  EXPECT_EQ(five.runs, 1);
  EXPECT_TRUE(loop.iterate());
  EXPECT_EQ(five.runs, 2);
}

TEST_F(TickLoopTest, DisabledPluginKeepsNoStartAndIsDueOnceEnabled) {
  LogCapture cap(LogLevel::Info);
  FakePlugin& p = add("P");
  p.period_ = 3600;
  p.enabled_ = false;
  auto loop = make_loop();
  loop.tick();
  EXPECT_EQ(p.runs, 0);
  // Had the skipped tick been recorded as a start, the plugin would not be due 5 s later with a
  // period of 3600 s.
  EXPECT_FALSE(loop.last_start(0).has_value());
  clock_.advance(5s);
  p.enabled_ = true;
  loop.tick();
  EXPECT_EQ(p.runs, 1);
}

TEST_F(TickLoopTest, CycleRecordCarriesOverBetweenPluginsAndTicks) {
  LogCapture cap(LogLevel::Info);
  std::vector<uint32_t> seen;
  add("Writer").on_run = [](ZelData& d) { d.procs += 1; };
  add("Reader").on_run = [&](ZelData& d) { seen.push_back(d.procs); };
  auto loop = make_loop();
  loop.tick();
  loop.tick();
  // A fresh record for each tick would give 1 and 1, and a separate copy for each plugin would
  // give zeros.
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
}

// A clock whose every sleep lasts a little longer than asked, as real
// sleeps do, and that sets the flag once a number of ticks have started.
class OversleepingClock : public StoppingClock {
 public:
  void sleep_for(std::chrono::nanoseconds d) override {
    StoppingClock::sleep_for(d);
    // Added to every slice, so a loop that merely counted slices would lose 20 x 3 ms = 60 ms in a
    // full 5 s wait.
    advance(overshoot);
  }
  std::chrono::nanoseconds overshoot = 3ms;
};

// Where each tick started: monotonic and wall-clock time of its first run.
struct TickStarts {
  std::vector<MonoTime> steady;
  std::vector<std::chrono::system_clock::time_point> wall;
};

// The part of the time beyond the last whole second, so 12.5 s gives 500 ms.
std::chrono::nanoseconds into_second(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()) % 1s;
}

TEST(TickSchedule, TicksStartOneIntervalApartWhateverTheyTakeAndHowLongSleepsOverrun) {
  OversleepingClock clock;
  InactiveReportScope reports;
  SchemaRecovery recovery;
  std::vector<std::unique_ptr<Plugin>> pipeline;
  auto first = std::make_unique<FakePlugin>("First", 1000, &clock);
  FakePlugin& plugin = *first;
  pipeline.push_back(std::move(first));
  TickStarts starts;
  // Ticks of changing length, one of them almost the whole interval.
  const std::chrono::nanoseconds lengths[] = {10ms, 400ms, 1200ms, 4990ms, 30ms, 2500ms};
  // The fake calls on_run before it advances the clock by run_time, so the length picked here
  // applies to the run in progress. The first run finds one start recorded and takes lengths[1],
  // 400 ms.
  plugin.on_run = [&](ZelData&) {
    starts.steady.push_back(clock.steady_now());
    plugin.run_time = lengths[starts.steady.size() % std::size(lengths)];
    if (starts.steady.size() == 40) clock.flag = true;
  };
  TickLoop loop(pipeline, 5, clock.flag, TickLoopServices{clock, reports, recovery});
  loop.run();
  ASSERT_EQ(starts.steady.size(), 40u);
  for (size_t k = 1; k < starts.steady.size(); ++k) {
    // Measured from the very first start, not from the one before, so small delays that add up
    // would show. Only the overrun of the last slice before a tick may remain.
    const auto late = starts.steady[k] - (starts.steady[0] + k * 5s);
    EXPECT_GE(late, 0ns) << "tick " << k;
    EXPECT_LE(late, clock.overshoot) << "tick " << k << ": the overshoot of the sleeps added up";
  }
}

TEST(TickSchedule, TheDaemonsFirstTickStartsHalfWayIntoAWallClockSecond) {
  // The values around the half second matter most: at 500 ms there is nothing to wait for, while
  // 501 ms has just missed it and waits 999 ms for the next one.
  for (auto offset : {0ms, 200ms, 499ms, 500ms, 501ms, 990ms}) {
    SCOPED_TRACE(offset.count());
    StoppingClock clock;
    clock.advance(offset);
    InactiveReportScope reports;
    SchemaRecovery recovery;
    std::vector<std::unique_ptr<Plugin>> pipeline;
    auto p = std::make_unique<FakePlugin>("First", 1000, &clock);
    FakePlugin& plugin = *p;
    pipeline.push_back(std::move(p));
    std::vector<std::chrono::nanoseconds> phases;
    plugin.run_time = 20ms;
    plugin.on_run = [&](ZelData&) {
      phases.push_back(into_second(clock.system_now()));
      if (phases.size() == 3) clock.flag = true;
    };
    // The initial wait belongs to run_event_loop; a TickLoop run directly starts its first tick at
    // once. With an interval of whole seconds the later ticks keep the same phase.
    run_event_loop(pipeline, 5, clock.flag, TickLoopServices{clock, reports, recovery});
    EXPECT_EQ(phases, (std::vector<std::chrono::nanoseconds>{500ms, 500ms, 500ms}));
    for (auto s : clock.sleeps) EXPECT_LE(s, 250ms) << "the wait is sliced like every sleep";
  }
}

TEST(TickSchedule, ALoopAWholeIntervalBehindStartsAfreshInsteadOfCatchingUp) {
  StoppingClock clock;
  InactiveReportScope reports;
  SchemaRecovery recovery;
  std::vector<std::unique_ptr<Plugin>> pipeline;
  auto p = std::make_unique<FakePlugin>("First", 1000, &clock);
  FakePlugin& plugin = *p;
  pipeline.push_back(std::move(p));
  std::vector<MonoTime> starts;
  plugin.on_run = [&](ZelData&) {
    starts.push_back(clock.steady_now());
    // After the second tick's run the process is stopped for 30 s (the
    // tick itself is short: the stop falls outside its measured time).
    if (starts.size() == 4) clock.flag = true;
  };
  TickLoop loop(pipeline, 5, clock.flag, TickLoopServices{clock, reports, recovery});
  // The first two ticks start at 0 s and 5 s, and the second iterate() sleeps until 10 s. The 30 s
  // jump then puts the clock at 40 s, hence the gap of 35 s, and the next tick follows at 45 s.
  ASSERT_TRUE(loop.iterate());
  ASSERT_TRUE(loop.iterate());
  clock.advance(30s);
  loop.run();
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[1] - starts[0], 5s);
  EXPECT_EQ(starts[2] - starts[1], 35s) << "the first tick after the stop starts at once";
  EXPECT_EQ(starts[3] - starts[2], 5s) << "and the schedule goes on from it, without a burst of missed ticks";
}

// Times are sorted as numbers, so 10 comes before 3, and a stays ahead of c on equal times. When
// no entry is above zero the result is an empty string.
TEST(FormatBreakdown, DropsZerosAndKeepsRunOrderOnTies) {
  EXPECT_EQ(format_breakdown({}), "");
  EXPECT_EQ(format_breakdown({{"a", 0}, {"b", 0}}), "");
  EXPECT_EQ(format_breakdown({{"a", 3}, {"b", 10}, {"c", 3}, {"d", 0}}), "b=10,a=3,c=3");
}

}  // namespace
}  // namespace tessorim
