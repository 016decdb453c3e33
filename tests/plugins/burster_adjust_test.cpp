// The adjuster's decision per step: how many containers it seeks to
// burst or unburst as the host's load goes, which ones, and what a
// refused command logs. The host's idle shares come from a script.
#include "plugins/burster/adjust.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/plugins/burster_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::FixedNormalLimits;
using testing::kAtNormal;
using testing::kNormal100;
using testing::kRaised;
using testing::LogCapture;
using testing::ScriptedStat;

// Checks the burst decision from its arithmetic up to whole steps of the Adjuster. The first tests
// feed plain values to burst_target, headroom_score and the input builders. The later ones script
// the host's idle share, pass readings to step() and look at the sought counts, the logged
// container ids and the setup commands the stub received. Steps build on each other: the counts
// carry over, and a container that was just commanded stays in waiting until later readings show
// its new limits, so the order of calls within a test matters.
TEST(BurstTarget, GrowsByOneAndFallsWithLoad) {
  struct Case {
    uint64_t previous;
    double max_load, load;
    uint64_t want;
  };
  // The result is the smaller of previous + 1 and ceil(50 - 50 / max_load * load), never below 0.
  // At load 0 the second term is 50, so 4 gives 5 and 50 stays 50; at load 0.99 it is negative and
  // gives 0. NaN and minus infinity from a zero max_load also end as 0.
  const Case cases[] = {
      {0, 0.95, 0.0, 1},    {4, 0.95, 0.0, 5},   {49, 0.95, 0.0, 50}, {50, 0.95, 0.0, 50},
      {100, 0.95, 0.5, 24},  // ceil(50 - 52.63... * 0.5)
      {100, 0.95, 0.95, 0}, {100, 0.95, 0.99, 0},
      {100, 0.0, 0.0, 0},  // 50 / 0 * 0 is NaN
      {100, 0.0, 0.1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.previous) + " at load " + std::to_string(c.load));
    EXPECT_EQ(burst_target(c.previous, c.max_load, c.load), c.want);
  }
}

TEST(HeadroomScore, TheScarcerOfCpuAndIoRoom) {
  const CurrentLimitsMap stats{{1, {100, 1024, 0}}, {2, {0, 0, 0}}, {3, {100, 0, 0}}};
  struct Case {
    const char* name;
    uint32_t id;
    CurrentUsage usage;
    double want;
  };
  // Room is 1 - usage / limit for each resource, and the smaller one wins. The io limit counts in
  // units of 1024 bytes: 524288 / (1024 * 1024) is 0.5. A zero limit or an absent stats entry
  // counts as full room, and going over the limit gives a negative score, not 0.
  const Case cases[] = {
      {"90% of cpu", 1, {90, 0}, 0.1},
      {"half the io", 1, {0, 524288}, 0.5},
      {"above the limit", 1, {150, 0}, -0.5},
      {"no limits", 2, {500, 500}, 1.0},
      {"no io limit", 3, {25, 99999}, 0.75},
      {"no stats entry", 9, {50, 50}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(headroom_score(c.id, stats, {{c.id, c.usage}}), c.want);
  }
}

TEST(BursterInputFrom, CopiesLimitsAndTruncatesUsages) {
  ZelData data;
  data.timestamp = 1234;
  ProcZelEntry e;
  e.cpu_limit = 200;
  // This value does not fit the signed field, so it is expected to saturate at the int64 maximum
  // and not wrap to -1.
  e.io_limit = std::numeric_limits<uint64_t>::max();
  e.reseller_id = 7;
  data.stats[1001] = e;
  auto usages = std::make_shared<ZelUsageMap>();
  (*usages)[1001].cpu_usage = 99.9;
  (*usages)[1001].io_usage = 1e300;
  (*usages)[1002].cpu_usage = std::nan("");
  (*usages)[1002].io_usage = -3.7;
  data.zel_usages_5s = usages;
  const BursterInput in = burster_input_from(data);
  EXPECT_EQ(in.time, 1234);
  // Only containers with a stats entry are active; 1002 has usages alone and still keeps its usage
  // entry.
  EXPECT_EQ(in.active_zels, std::vector<uint32_t>{1001});
  EXPECT_EQ(in.stats.at(1001), (CurrentLimits{200, std::numeric_limits<int64_t>::max(), 7}));
  // Fractions are cut toward zero (99.9 to 99, -3.7 to -3), 1e300 saturates and NaN becomes 0. A
  // bare cast of NaN or 1e300 to an integer would be undefined behaviour.
  EXPECT_EQ(in.usages_5s.at(1001), (CurrentUsage{99, std::numeric_limits<int64_t>::max()}));
  EXPECT_EQ(in.usages_5s.at(1002), (CurrentUsage{0, -3}));
}

// The burster keeps its input from tick to tick: a refreshed input must
// equal one built afresh, whether containers stay, change, appear or go
// (and the usages vanish altogether).
TEST(BursterInputFrom, RefreshedInPlaceEqualsAFreshInputTickAfterTick) {
  auto tick = [](int64_t time, std::vector<std::pair<uint32_t, uint64_t>> limits, bool usages) {
    ZelData data;
    data.timestamp = time;
    auto u = std::make_shared<ZelUsageMap>();
    for (const auto& [id, cpu_limit] : limits) {
      ProcZelEntry e;
      e.cpu_limit = cpu_limit;
      e.io_limit = cpu_limit * 2;
      data.stats[id] = e;
      (*u)[id].cpu_usage = static_cast<double>(cpu_limit) / 2;
    }
    // Without this the usages pointer stays unset, so the refresh has to drop the entries left
    // from the tick before.
    if (usages) data.zel_usages_5s = u;
    return data;
  };
  const std::vector<ZelData> ticks = {
      tick(1, {{1001, 100}, {1002, 200}, {1003, 300}}, true),
      tick(2, {{1001, 100}, {1002, 250}, {1003, 300}}, true),  // same containers, one changed
      tick(3, {{1002, 250}, {1004, 400}}, true),               // two gone, one new
      tick(4, {{1002, 250}, {1004, 400}, {1005, 500}}, false),  // no usages this tick
      tick(5, {}, true),
  };
  // Declared outside the loop so that leftovers of earlier ticks would show up as a difference
  // from the fresh input.
  BursterInput kept;
  for (const ZelData& data : ticks) {
    SCOPED_TRACE(data.timestamp);
    refresh_burster_input(data, kept);
    const BursterInput fresh = burster_input_from(data);
    EXPECT_EQ(kept.time, fresh.time);
    EXPECT_EQ(kept.active_zels, fresh.active_zels);
    EXPECT_EQ(kept.stats, fresh.stats);
    EXPECT_EQ(kept.usages_5s, fresh.usages_5s);
  }
}

// Builds adjusters whose idle shares and normal limits stay in the test's hands: both are passed
// on as shared pointers, so a test can change them between steps of an adjuster that already
// exists.
class AdjusterTest : public testing::BursterStub {
 protected:
  // An adjuster over a one-sample window with idle threshold 0.05.
  Adjuster make(BurstHistoryMap histories = {}, double quota = 300) {
    auto detector =
        std::make_unique<OverloadDetector>(std::make_unique<ScriptedStat>(shares_), 1, 0.05);
    return Adjuster(std::move(detector), ZelsTracker(factory(std::move(histories), quota), kZelIdBase),
                    std::make_unique<FixedNormalLimits>(normal_), 0.95);
  }
  // Writes into the shared vector and leaves the pointer alone; a new pointer would not reach a
  // detector that is already built.
  void set_shares(std::vector<double> s) { *shares_ = std::move(s); }

  std::shared_ptr<std::vector<double>> shares_ = std::make_shared<std::vector<double>>();
  std::shared_ptr<NormalLimitsMap> normal_ = std::make_shared<NormalLimitsMap>();
};

BursterInput input(int64_t time, CurrentLimitsMap stats, CurrentUsageMap usages = {}) {
  BursterInput in;
  in.time = time;
  // The ids must be collected before stats is moved from on the next line.
  for (const auto& [id, l] : stats) in.active_zels.push_back(id);
  in.stats = std::move(stats);
  in.usages_5s = std::move(usages);
  return in;
}

std::vector<std::string> zel_ids_of(const LogCapture& cap, const std::string& message) {
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.message == message) out.push_back(LogCapture::field(r, "zel_id"));
  return out;
}

TEST_F(AdjusterTest, OverloadedStepsDoubleTheUnburstCountUpToTheBursted) {
  LogCapture cap;
  CurrentLimitsMap stats;
  for (uint32_t id = 1001; id <= 1010; ++id) {
    (*normal_)[id] = kNormal100;
    stats[id] = kRaised;
  }
  // An idle share of 0.01 lies below the 0.05 threshold, and with a one-sample window each step is
  // overloaded at once.
  set_shares({0.01});
  Adjuster adj = make();
  std::vector<uint64_t> sought;
  for (int64_t i = 0; i < 6; ++i) {
    adj.step(input(1000 + i * 5, stats));
    sought.push_back(adj.unburst_count());
    EXPECT_EQ(adj.burst_count(), 0u);
  }
  // The count doubles from 1 to 8, and the next doubling to 16 is cut to the ten bursted
  // containers. They still count as bursted because the readings passed in keep showing raised
  // limits.
  EXPECT_EQ(sought, (std::vector<uint64_t>{1, 2, 4, 8, 10, 10}));
  EXPECT_TRUE(cap.contains("Server is overloaded — searching 8 candidates to unburst"));
  // Each bursted container restored to its normal limits once, then
  // waiting for the readings to show them.
  std::vector<std::string> lines = stub_.setup_lines();
  // Equal headroom leaves the order of the commands to the tracker's set, so only the collection
  // of lines is compared.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want;
  for (uint32_t id = 1001; id <= 1010; ++id) want.push_back(testing::setup_line(id, 100, 1024));
  EXPECT_EQ(lines, want);
}

TEST_F(AdjusterTest, IdleStepsSeekOneMoreEachTimeUpToFifty) {
  set_shares({1.0});
  Adjuster adj = make();
  std::vector<uint64_t> sought;
  for (int64_t i = 0; i < 55; ++i) {
    // With no containers at all, burst_count() is the number sought, not the number of commands
    // sent.
    adj.step(input(1000 + i * 5, {}));
    sought.push_back(adj.burst_count());
  }
  EXPECT_EQ(std::vector<uint64_t>(sought.begin(), sought.begin() + 5), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sought[49], 50u);
  EXPECT_EQ(sought[54], 50u);

  // One overloaded step starts both counts afresh.
  set_shares({0.0});
  adj.step(input(2000, {}));
  EXPECT_EQ(adj.burst_count(), 0u);
  EXPECT_EQ(adj.unburst_count(), 0u) << "no bursted container: nothing to seek";
  set_shares({1.0});
  adj.step(input(2005, {}));
  // The count restarts at 1; had the overloaded step not cleared it, it would still be 50.
  EXPECT_EQ(adj.burst_count(), 1u);
}

TEST_F(AdjusterTest, TheBusiestUnburstedContainerIsBurstedFirst) {
  LogCapture cap;
  set_shares({1.0});
  (*normal_)[1001] = kNormal100;
  (*normal_)[1002] = kNormal100;
  (*normal_)[1003] = kNormal100;
  Adjuster adj = make();
  const CurrentLimitsMap stats{{1001, kAtNormal}, {1002, kAtNormal}, {1003, kAtNormal}};
  const CurrentUsageMap usages{{1001, {50, 0}}, {1002, {90, 0}}, {1003, {10, 0}}};
  // Headroom is 0.5, 0.1 and 0.9 for the three, and the first step seeks one container, so the
  // scarcest, 1002, is taken.
  adj.step(input(1000, stats, usages));
  EXPECT_EQ(zel_ids_of(cap, "Adjuster: BURSTED ZEL"), std::vector<std::string>{"1002"});
  EXPECT_EQ(stub_.setup_lines(), std::vector<std::string>{testing::setup_line(1002, 200, 1536)});

  // The next step seeks two: 1002 still waits for the readings to show
  // its raised limits, 1001 is next.
  adj.step(input(1005, stats, usages));
  // The refused retry of 1002 uses up one of the two places, which is why 1003 is not reached.
  EXPECT_EQ(zel_ids_of(cap, "Adjuster: BURSTED ZEL"), (std::vector<std::string>{"1002", "1001"}));
  EXPECT_TRUE(cap.contains(
      "Burst failed for 1002: InvalidStateError: Waiting for confirmation from readings that limits have switched!"));
}

TEST_F(AdjusterTest, CandidatesOfEqualHeadroomAreTriedInTheSetsOrder) {
  // Twelve containers, most with equal headroom: each step tries the first
  // n of the unbursted set stably sorted by score (a container still
  // waiting for its readings is tried again, and refused).
  set_shares({1.0});
  CurrentLimitsMap stats;
  CurrentUsageMap usages;
  for (uint32_t id = 1001; id <= 1012; ++id) {
    (*normal_)[id] = kNormal100;
    stats[id] = kAtNormal;
    usages[id] = {50, 0};
  }
  usages[1005] = usages[1009] = {90, 0};
  usages[1003] = {10, 0};
  Adjuster adj = make();
  auto id_of = [](const std::string& text) { return static_cast<uint32_t>(std::stoul(text)); };
  for (int64_t step = 1; step <= 6; ++step) {
    SCOPED_TRACE(step);
    std::vector<uint32_t> order;
    // Before the first step the tracker has seen no readings and its set is of no use, so that
    // order is read after the step. For later steps it is taken beforehand, as the step starts
    // from it.
    if (step > 1) order.assign(adj.tracker().unbursted().begin(), adj.tracker().unbursted().end());
    LogCapture cap;
    adj.step(input(1000 + step * 5, stats, usages));
    if (step == 1) order.assign(adj.tracker().unbursted().begin(), adj.tracker().unbursted().end());
    // The sort must be stable, as in the expected behaviour: 1005 and 1009 tie at 0.1, nine
    // containers tie at 0.5 and 1003 comes last at 0.9. An unstable sort could shuffle the ties
    // and make the comparison meaningless.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return headroom_score(a, stats, usages) < headroom_score(b, stats, usages);
    });
    // On an idle host step n seeks n containers, counting from 1.
    order.resize(static_cast<size_t>(step));
    std::vector<uint32_t> tried;
    for (const auto& r : cap.records()) {
      if (r.message == "Adjuster: BURSTED ZEL") tried.push_back(id_of(LogCapture::field(r, "zel_id")));
      // A refused attempt counts as tried too. The prefix is 17 characters long, and stoul stops
      // at the colon after the id.
      if (r.message.starts_with("Burst failed for ")) tried.push_back(id_of(r.message.substr(17)));
    }
    EXPECT_EQ(tried, order);
  }
}

TEST_F(AdjusterTest, AnOverQuotaContainerIsUnburstedWhateverTheLoadAndNeverBursted) {
  // 1001 and 1002 used their whole quota within the window.
  BurstHistoryMap spent;
  // Bursting from 700 to 1000 takes 300, which is the whole default quota of make().
  spent[1001] = BurstHistory{{700, 1000}, BurstEventType::Started, 300};
  spent[1002] = BurstHistory{{700, 1000}, BurstEventType::Started, 300};
  (*normal_)[1001] = kNormal100;
  (*normal_)[1002] = kNormal100;
  (*normal_)[1003] = kNormal100;
  for (double share : {1.0, 0.0}) {
    SCOPED_TRACE(share == 1.0 ? "idle host" : "overloaded host");
    // A new stub and log capture for each load keep the commands and records of one round out of
    // the other.
    testing::ZelStubEnv stub;
    LogCapture cap;
    set_shares({share});
    Adjuster adj = make(spent);
    // 1001 bursted, 1002 and 1003 at normal limits and busy.
    const CurrentLimitsMap stats{{1001, kRaised}, {1002, kAtNormal}, {1003, kAtNormal}};
    // 1002 has the least headroom (0.01) and would be first in line, so bursting 1003 instead
    // shows that the quota excludes it.
    const CurrentUsageMap usages{{1001, {10, 0}}, {1002, {99, 0}}, {1003, {50, 0}}};
    adj.step(input(1200, stats, usages));
    EXPECT_EQ(adj.tracker().exceeded(), (ContainerIdSet{1001, 1002}));
    EXPECT_EQ(zel_ids_of(cap, "Adjuster: UNBURSTED ZEL"), std::vector<std::string>{"1001"});
    const std::vector<std::string> bursted = zel_ids_of(cap, "Adjuster: BURSTED ZEL");
    EXPECT_EQ(bursted, share == 1.0 ? std::vector<std::string>{"1003"} : std::vector<std::string>{});
  }
}

TEST_F(AdjusterTest, EmptyNormalLimitsKeepExistingManagersWorking) {
  set_shares({1.0});
  (*normal_)[1001] = kNormal100;
  Adjuster adj = make();
  adj.step(input(1000, {{1001, kAtNormal}}));
  ASSERT_EQ(stub_.setup_lines().size(), 1u);
  // From here no container has normal limits to look up: 1001 must go on with what its manager
  // already holds, and the newcomer 1002 gets no manager.
  normal_->clear();
  adj.step(input(1005, {{1001, kRaised}, {1002, kAtNormal}}, {{1001, {150, 0}}}));
  EXPECT_EQ(adj.tracker().managers().size(), 1u);
  // A cpu usage of 150 is above the normal limit of 100, so 1001 is still judged against its old
  // normal limits.
  EXPECT_EQ(adj.tracker().overusing(), ContainerIdSet{1001});
}

TEST_F(AdjusterTest, NegativeNormalLimitsMakeNoCandidate) {
  // Only ep is negative; one bad field is enough to rule the container out, although it is busy
  // and the host is idle.
  set_shares({1.0});
  (*normal_)[1001] = ZelLimits{.cpu = 100, .io = 1024, .ep = -1};
  Adjuster adj = make();
  LogCapture cap;
  adj.step(input(1000, {{1001, kAtNormal}}, {{1001, {99, 0}}}));
  EXPECT_TRUE(zel_ids_of(cap, "Adjuster: BURSTED ZEL").empty());
  // No command is even announced, so the container is dropped before the applying stage and not
  // refused there.
  EXPECT_FALSE(cap.contains("Adjuster: applying burst/unburst commands"));
  EXPECT_TRUE(stub_.setup_lines().empty());
}

}  // namespace
}  // namespace tessorim
