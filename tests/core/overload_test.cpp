// Processor facts from /proc/cpuinfo texts, /proc/stat parsing, and the
// overload detector's weighted window fed through a scripted source.
#include "core/overload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;

// Hands out scripted counters, then repeats the last one.
class ScriptedSource : public StatSource {
 public:
  explicit ScriptedSource(std::vector<CpuTimes> samples) : samples_(samples.begin(), samples.end()) {}
  CpuTimes sample() override {
    // The last sample is never popped, so later calls see no increase, as with counters that stand
    // still. An empty script gives zeros.
    if (samples_.size() > 1) {
      CpuTimes t = samples_.front();
      samples_.pop_front();
      return t;
    }
    return samples_.empty() ? CpuTimes{} : samples_.front();
  }

 private:
  std::deque<CpuTimes> samples_;
};

// Cumulative counters whose steps are 100 ticks, `idle` of them idle.
std::vector<CpuTimes> cumulative(const std::vector<uint64_t>& idle_per_step) {
  std::vector<CpuTimes> out;
  CpuTimes t{};
  for (uint64_t idle : idle_per_step) {
    // Idle steps of 10 and 50 give the totals 90 busy and 10 idle, then 140 and 60. Each step must
    // be at most 100, or the unsigned subtraction wraps.
    t[0] += 100 - idle;
    t[kIdleIndex] += idle;
    out.push_back(t);
  }
  return out;
}

TEST(OverloadDetector, WeightedWindowGivesTheExpectedLoads) {
  OverloadDetector d(std::make_unique<ScriptedSource>(cumulative({10, 50, 90, 90, 90})), 3, 0.5);
  struct Step {
    double load;
    bool overloaded;
  };
  // The idle shares are 0.1, 0.5, 0.9, 0.9, 0.9, weighted 1, 0.9, 0.81 from the oldest. The third
  // check gives (0.1 + 0.45 + 0.729) / 2.71 = 0.472 idle, so a load of 0.528, and 0.472 is below
  // the threshold of 0.5. On the fourth the 0.1 has left the window and the idle mean rises to
  // 0.752.
  const Step steps[] = {{0.9, true}, {0.7105263157894737, true}, {0.5280442804428044, true},
                        {0.2476014760147601, false}, {0.1, false}};
  for (const Step& s : steps) {
    OverloadCheck c = d.check_overload();
    EXPECT_NEAR(c.server_load, s.load, 1e-12);
    EXPECT_EQ(c.is_overloaded, s.overloaded) << s.load;
  }
}

TEST(OverloadDetector, PartialWindowDividesByTheWeightsUsed) {
  // Shares 0.4 then 0.2 in a window of 5: the oldest share weighs most.
  OverloadDetector d(std::make_unique<ScriptedSource>(cumulative({40, 20})), 5, 0.1);
  d.check_overload();
  OverloadCheck c = d.check_overload();
  EXPECT_NEAR(1.0 - c.server_load, (0.4 + 0.9 * 0.2) / 1.9, 1e-12);
  // The idle mean is 0.58 / 1.9, about 0.305, well above the threshold of 0.1. The threshold is
  // compared with idle time, not with load.
  EXPECT_FALSE(c.is_overloaded);
}

TEST(OverloadDetector, WeightsAreNormalisedPowersOfPointNine) {
  OverloadDetector d(std::make_unique<ScriptedSource>(std::vector<CpuTimes>{}), 4, 0.5);
  // The sum is 3.439, so the first weight is about 0.291 and the last about 0.212. No check runs,
  // so the empty source does not matter.
  const double sum = 1 + 0.9 + 0.81 + 0.729;
  ASSERT_EQ(d.weights().size(), 4u);
  EXPECT_DOUBLE_EQ(d.weights()[0], 1 / sum);
  EXPECT_DOUBLE_EQ(d.weights()[3], 0.729 / sum);
}

TEST(OverloadDetector, ZeroCountersCountAsOverloaded) {
  OverloadDetector d(std::make_unique<ScriptedSource>(std::vector<CpuTimes>{CpuTimes{}}), 3, 0.2);
  // The single sample repeats, so each step has a total of zero. That must count as no idle time
  // instead of dividing zero by zero, both while the window of 3 fills and once it is full.
  for (int i = 0; i < 4; ++i) {
    OverloadCheck c = d.check_overload();
    EXPECT_TRUE(c.is_overloaded);
    EXPECT_EQ(c.server_load, 1.0);
  }
}

TEST(OverloadDetector, FirstCheckUsesCountersSinceBootAndThresholdIsStrict) {
  // The first check has no earlier reading and measures from zero: 300 idle of 400 ticks is 0.75.
  // That value is exact in binary, so the comparison with the threshold is a true tie.
  CpuTimes boot{};
  boot[0] = 100;
  boot[kIdleIndex] = 300;
  OverloadDetector d(std::make_unique<ScriptedSource>(std::vector<CpuTimes>{boot}), 2, 0.75);
  OverloadCheck c = d.check_overload();
  EXPECT_DOUBLE_EQ(c.server_load, 0.25);
  EXPECT_FALSE(c.is_overloaded) << "a mean equal to the threshold is not overloaded";
}

TEST(OverloadDetector, CountersThatGoBackWrapInsteadOfFailing) {
  CpuTimes a{};
  a[0] = 1000;
  a[kIdleIndex] = 1000;
  CpuTimes b{};  // an unreadable file after a good reading: all zeros
  // A window of 1 lets each check show its own step alone, with no older share mixed in.
  OverloadDetector d(std::make_unique<ScriptedSource>(std::vector<CpuTimes>{a, b, b}), 1, 0.5);
  d.check_overload();
  // Increases of 2^64 - 1000 in user and idle, a total of 2^64 - 2000: the
  // idle share comes out as (nearly) 1.
  OverloadCheck wrapped = d.check_overload();
  EXPECT_NEAR(wrapped.server_load, 0.0, 1e-12);
  EXPECT_FALSE(wrapped.is_overloaded);
  OverloadCheck zero = d.check_overload();
  EXPECT_TRUE(zero.is_overloaded);
  EXPECT_EQ(zero.server_load, 1.0);
}

TEST(OverloadDetector, WindowOfZeroActsAsOne) {
  OverloadDetector d(std::make_unique<ScriptedSource>(cumulative({10, 90})), 0, 0.5);
  EXPECT_NEAR(d.check_overload().server_load, 0.9, 1e-12);
  // A window of 2 would still hold the first share and give a load of about 0.52 here.
  EXPECT_NEAR(d.check_overload().server_load, 0.1, 1e-12);
}

TEST(OverloadDetector, LogsTheMeanAndThresholdInShortestForm) {
  testing::LogCapture cap;
  OverloadDetector d(std::make_unique<ScriptedSource>(cumulative({50, 100})), 1, 1.0);
  d.check_overload();
  d.check_overload();
  // Both numbers drop needless digits: 0.5 rather than 0.500000, and 1 for a threshold of 1.0.
  auto first = cap.find("Current idle time: 0.5, threshold 1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->level, LogLevel::Debug);
  EXPECT_EQ(first->target, "tessorim_core::overload");
  EXPECT_TRUE(cap.contains("Current idle time: 1, threshold 1"));
}

TEST(ParseProcStatCpu, NeedsTenNumbersAfterTheFirstField) {
  const CpuTimes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    std::string line;
    std::optional<CpuTimes> want;
  };
  // In the mixed case -4 and x are dropped while +10 is read as 10, which leaves exactly ten
  // numbers. Numbers after the tenth are ignored, and nine are too few.
  const Case cases[] = {
      {"cpu 1 2 3 4 5 6 7 8 9 10", ten},
      {"cpu  1 2 3 4 5 6 7 8 9 10 11 12", ten},
      {"anything 1 2 3 4 5 6 7 8 9 10", ten},
      {"cpu 1 -4 2 x 3 4 5 6 7 8 9 +10", ten},  // non-numbers skipped
      {"cpu 1 2 3 4 5 6 7 8 9", std::nullopt},
      {"1 2 3 4 5 6 7 8 9 10", std::nullopt},  // the first number is the dropped name
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_proc_stat_cpu(c.line), c.want) << c.line;
}

class OverloadHostFiles : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p;
  }
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("overload_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OverloadHostFiles, ProcStatSourceReadsTheFirstLineOrGivesZeros) {
  // The cpu0 line holds a full set of different numbers, so reading the wrong line would be
  // noticed.
  auto good = write("stat", "cpu  10 0 5 100 1 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
  EXPECT_EQ(ProcStatSource(good).sample(), (CpuTimes{10, 0, 5, 100, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(read_proc_stat(write("empty", "")), std::nullopt);
  EXPECT_EQ(ProcStatSource(write("short", "cpu 1 2 3\n")).sample(), CpuTimes{});
  EXPECT_EQ(ProcStatSource(dir_ / "missing").sample(), CpuTimes{});
}

TEST_F(OverloadHostFiles, ReadCpuinfoByVersion) {
  const std::string text =
      "processor\t: 0\nmodel name\t: Some CPU\ncpu MHz\t\t: 2400.000\n\n"
      "processor\t: 1\nmodel name\t: Some CPU\ncpu MHz\t\t: 2600.5\n";
  auto path = write("cpuinfo", text);
  // Versions 5 and 10 count 1000000000 for each processor and ignore the clock lines. Version 4
  // adds up the clocks in hertz, so 2400.000 and 2600.5 MHz give 5000500000.
  EXPECT_EQ(read_cpuinfo(5, path), (CpuFacts{2000000000, 2}));
  EXPECT_EQ(read_cpuinfo(10, path), (CpuFacts{2000000000, 2}));
  EXPECT_EQ(read_cpuinfo(4, path), (CpuFacts{2400000000ull + 2600500000ull, 2}));
  // A missing file counts as one processor here, whereas the empty file below is read and yields
  // zeros.
  EXPECT_EQ(read_cpuinfo(5, dir_ / "missing"), (CpuFacts{1000000000, 1}));
  EXPECT_EQ(read_cpuinfo(4, write("empty", "")), (CpuFacts{0, 0}));
}

TEST(CpuInfoText, ProcessorAndClockLineRules) {
  struct Case {
    std::string text;
    CpuFacts counted;
    CpuFacts clocked;
  };
  // The two results are independent: a processor line adds to both counts but gives no clock, and
  // a clock line adds hertz but no processor. 1e300 MHz is too large for 64 bits and stops at the
  // maximum, while 0.0000015 MHz is 1.5 hertz and becomes 1.
  const Case cases[] = {
      {"Processor : 0\n", {1000000000, 1}, {0, 1}},
      {"model name : ARM processor rev 1\n", {1000000000, 1}, {0, 1}},  // the word anywhere counts
      {"processor 0\n", {0, 0}, {0, 0}},                                // no colon
      {"cpu MHz : 2400.000\r\n", {0, 0}, {2400000000, 0}},
      {"cpu mhz: 2000\n", {0, 0}, {0, 0}},  // three fields only
      {"cpu MHz : abc\n", {0, 0}, {0, 0}},
      {"cpu MHz : -5\n", {0, 0}, {0, 0}},
      {"cpu MHz : 1e300\n", {0, 0}, {18446744073709551615ull, 0}},
      {"cpu MHz : 0.0000015\n", {0, 0}, {1, 0}},  // fractions of a hertz cut off
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_processors(c.text), c.counted) << c.text;
    EXPECT_EQ(cpu_mhz(c.text), c.clocked) << c.text;
  }
}

}  // namespace
}  // namespace tessorim
