// Readings through the tick loop on a fake clock: the container collector,
// the usage analyzer and the aggregator on list files in a temporary
// folder. A failed reading is counted once; readings are stamped one
// interval apart however late the control panel answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "plugins/analysis/zel_usage_aggregator.hpp"
#include "plugins/analysis/zel_usage_analyzer.hpp"
#include "plugins/collectors/zel_collector.hpp"
#include "server/tick_loop.hpp"
#include "tests/server/pipeline_fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakePlugin;
using testing::StoppingClock;

// A control panel that names no reseller and takes `delay` of the clock's
// time on the calls that reach the helper (it answers from its cache on the
// others, as the real client does for a minute).
class SlowPanel : public PanelApi {
 public:
  explicit SlowPanel(testing::FakeClock* clock) : clock_(clock) {}
  bool helper_exists() override { return true; }
  HelperResult<std::optional<std::string>> admin_email() override { return std::optional<std::string>(); }
  HelperResult<UserLookupResult> user_info(const std::vector<int64_t>&) override { return HelperError{"unused"}; }
  HelperResult<UserLookupResult> user_info_sys(const std::vector<int64_t>&) override { return HelperError{"unused"}; }
  HelperResult<std::vector<std::string>> resellers() override {
    if (calls++ % answers_per_helper_run == 0) {
      clock_->advance(delay);
      ++helper_runs;
    }
    return std::vector<std::string>{};
  }
  HelperResult<std::optional<std::string>> login_url(std::string_view) override { return std::optional<std::string>(); }

  std::chrono::nanoseconds delay{0};
  int answers_per_helper_run = 12;
  int calls = 0;
  int helper_runs = 0;

 private:
  testing::FakeClock* clock_;
};

// One version-10 row of container `id`: limits, one process, and the CPU
// counter (ns) and virtual-memory fault counter given.
std::string v10_row(uint32_t id, uint64_t cpu_ns, uint64_t mem_faults) {
  std::vector<uint64_t> f(24, 0);
  f[1] = id;
  f[2] = 10000;           // cpu limit: one CPU
  f[5] = 20;              // entry processes limit
  f[6] = 100;             // process limit
  f[7] = 262144;          // virtual memory limit (pages)
  f[8] = 262144;          // physical memory limit
  f[13] = 1;              // entry processes
  f[14] = cpu_ns;
  f[15] = 1000;           // virtual memory in use
  f[17] = mem_faults;
  f[19] = 1000;           // physical memory in use
  f[21] = 1;              // processes
  std::string row;
  for (size_t i = 0; i < f.size(); ++i) row += (i ? "," : "") + std::to_string(f[i]);
  return row + "\n";
}

class TickReadings : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tick-readings-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    panel_ = std::make_shared<SlowPanel>(&clock_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write_list(const std::string& text) { std::ofstream(root_ / "list", std::ios::trunc) << text; }
  std::unique_ptr<ZelCollector> collector() {
    return std::make_unique<ZelCollector>(
        root_, panel_, [](std::string_view name) -> Result<uint32_t> { return CoreError::user_not_found(std::string(name)); },
        clock_);
  }

  fs::path root_;
  StoppingClock clock_;
  std::shared_ptr<SlowPanel> panel_;
  InactiveReportScope reports_;
  SchemaRecovery recovery_;
  std::vector<std::unique_ptr<Plugin>> pipeline_;
};

// Readings A, B, an unparsable list, C, 5 s apart; the period closes on C.
// Container 500 used 80% of a CPU from A to B (5 s) and 20% from B to C
// (10 s, the failed tick adding no reading), and its memory faults rose by
// 3 from A to B only. The period holds each interval once.
TEST_F(TickReadings, AFailedReadingAddsNothingAndTheNextIsAnalysedAgainstTheLastGoodOne) {
  const std::vector<std::string> lists = {
      "10:ZEL\n" + v10_row(500, 0, 0),                   // A
      "10:ZEL\n" + v10_row(500, 4'000'000'000, 3),       // B: +4 s of CPU in 5 s
      "",                                                // unparsable: "Empty /proc/zel/list"
      "10:ZEL\n" + v10_row(500, 6'000'000'000, 3),       // C: +2 s of CPU in 10 s
  };
  size_t tick = 0;
  auto feeder = std::make_unique<FakePlugin>("Feeder", 1);
  feeder->on_run = [&](ZelData& d) {
    d.totalHz = 1'000'000'000;  // one processor's counter: ns per second
    d.procs = 1;
    write_list(lists[tick]);
  };
  pipeline_.push_back(std::move(feeder));
  pipeline_.push_back(collector());
  pipeline_.push_back(std::make_unique<ZelUsageAnalyzer>());
  pipeline_.push_back(std::make_unique<ZelUsageAggregator>(15));
  std::vector<SharedZelUsageMap> published;
  std::vector<bool> faults_seen;
  std::vector<bool> closed;
  AggregatedZelUsageMap stored;
  auto saver = std::make_unique<FakePlugin>("Saver", 9000);
  saver->on_run = [&](ZelData& d) {
    published.push_back(d.zel_usages_5s);
    faults_seen.push_back(!d.faults.empty());
    closed.push_back(d.zel_usage_ready);
    if (d.zel_usage_ready) stored = d.zel_usage;
    ++tick;
  };
  pipeline_.push_back(std::move(saver));

  TickLoop loop(pipeline_, 5, clock_.flag, TickLoopServices{clock_, reports_, recovery_});
  for (size_t i = 0; i < lists.size(); ++i) ASSERT_TRUE(loop.iterate());

  ASSERT_EQ(tick, 4u) << "the later plugins run on the failed tick too";
  EXPECT_TRUE(published[2] == published[1]) << "the real-time view keeps the last good reading's usage";
  EXPECT_TRUE(faults_seen[1]);
  EXPECT_FALSE(faults_seen[2]) << "no fault is new on the failed tick";
  EXPECT_EQ(closed, (std::vector<bool>{false, false, false, true}));
  ASSERT_EQ(stored.count(500), 1u);
  const AggregatedZelUsage& u = stored.at(500);
  EXPECT_EQ(u.mem_fault, 3u) << "a rise of 3 memory faults is stored as 3";
  // (8000 x 5 s + 2000 x 10 s) / 15 s; counting A->B twice would give 5000.
  EXPECT_DOUBLE_EQ(u.cpu, 4000.0);
}

// A daemon started 0.99 s into a second whose control panel takes 0.3 s
// every twelfth tick (once a minute), with sleeps that overrun by a few
// milliseconds: every reading of a 30-tick run is stamped 5 s after the
// one before, also on the ticks that ask the panel.
TEST_F(TickReadings, ReadingsAreStampedOneIntervalApartAlsoWhenThePanelIsSlow) {
  class JitteryClock : public StoppingClock {
   public:
    void sleep_for(std::chrono::nanoseconds d) override {
      StoppingClock::sleep_for(d);
      advance(4ms);
    }
  };
  JitteryClock clock;
  clock.advance(990ms);
  panel_ = std::make_shared<SlowPanel>(&clock);
  panel_->delay = 300ms;
  write_list("10:ZEL\n" + v10_row(500, 0, 0));
  pipeline_.push_back(std::make_unique<ZelCollector>(
      root_, panel_, [](std::string_view name) -> Result<uint32_t> { return CoreError::user_not_found(std::string(name)); },
      clock));
  std::vector<int64_t> stamps;
  auto recorder = std::make_unique<FakePlugin>("Recorder", 9000, &clock);
  recorder->run_time = 40ms;  // the rest of the tick's work
  recorder->on_run = [&](ZelData& d) {
    stamps.push_back(d.timestamp);
    if (stamps.size() == 30) clock.flag = true;
  };
  pipeline_.push_back(std::move(recorder));

  run_event_loop(pipeline_, 5, clock.flag, TickLoopServices{clock, reports_, recovery_});
  ASSERT_EQ(stamps.size(), 30u);
  EXPECT_EQ(panel_->helper_runs, 3);
  for (size_t k = 1; k < stamps.size(); ++k) EXPECT_EQ(stamps[k] - stamps[k - 1], 5) << "reading " << k;
}

// The stamp is the second in which the lists were read: a panel that takes
// 0.7 s to name the resellers, asked after the read, does not move it into
// the next second.
TEST_F(TickReadings, TheReadingIsStampedWhenTheListsAreReadNotAfterThePanelAnswers) {
  clock_.advance(500ms);
  const int64_t read_second = clock_.unix_now();
  panel_->delay = 700ms;
  panel_->answers_per_helper_run = 1;
  write_list("10:ZEL\n" + v10_row(500, 0, 0));
  auto c = collector();
  ZelData data;
  ASSERT_TRUE(c->execute(data).ok());
  EXPECT_EQ(panel_->helper_runs, 1);
  EXPECT_EQ(data.timestamp, read_second);
  EXPECT_EQ(clock_.unix_now(), read_second + 1);
}

}  // namespace
}  // namespace tessorim
