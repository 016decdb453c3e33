// The containers tracker: which containers get a state machine, the ids
// it uses towards the normal limits, the library and the events, the four
// sets, the quota and the forgetting of containers that have gone.
#include "plugins/burster/zels_tracker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/plugins/burster_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::BursterStub;
using testing::kAtNormal;
using testing::kNormal100;
using testing::kRaised;
using testing::LogCapture;
using testing::setup_line;

// Feeds the tracker readings tick by tick and checks the events, sets and library calls that
// follow. update() takes the time, normal limits, current limits and usages, creates or forgets
// managers, returns new events and sorts containers into unbursted, bursted, overusing and
// exceeded. burst() sends raised limits to the library, and a later reading confirms them.
// Managers and sets are keyed by the kernel's container id, while normal limits, library calls and
// events use the shifted one. New managers take their settings and loaded history from the
// factory.
constexpr BurstEventType kStarted = BurstEventType::Started;
constexpr BurstEventType kStopped = BurstEventType::Stopped;

size_t count_messages(const LogCapture& cap, const std::string& message) {
  size_t n = 0;
  // Compares whole messages and adds 1 for each match, so a line logged once can be told from one
  // repeated per tick.
  for (const auto& r : cap.records()) n += r.message == message;
  return n;
}

TEST(NormalLimitsId, ShiftsKernelIdsAboveTheBase) {
  struct Case {
    uint32_t kernel;
    uint64_t base;
    uint32_t want;
  };
  // An id above the base has the base taken off: 1000001001 - 1000000000 = 1001, and 2147484648 -
  // 2147483647 = 1001 with the big base.
  const Case cases[] = {
      {1000001001, kZelIdBase, 1001},
      {1000000000, kZelIdBase, 1000000000},  // the base itself is no shifted id
      {1001, kZelIdBase, 1001},
      {4294967295U, kZelIdBase, 4294967295U},  // the all-ones id stays
      {2147484648U, kZelIdBaseBig, 1001},
      {2147483647U, kZelIdBaseBig, 2147483647U},
      {1000001001, kZelIdBaseBig, 1000001001},  // below the big base
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kernel) + " base " + std::to_string(c.base));
    EXPECT_EQ(normal_limits_id(c.kernel, c.base), c.want);
  }
}

TEST(StateManagerFactoryCreate, RefusesHistoriesLoadedOpen) {
  testing::ZelStubEnv stub;
  auto api = load_zel_api();
  ASSERT_NE(api, nullptr);
  BurstHistoryMap histories;
  // Kinds alternate from the first, so 7 ends Stopped and is closed. 9 ends on its first Started,
  // and 12 begins with Stopped at 100, so its 130 is a Started with no end.
  histories[7] = BurstHistory{{100, 130}, kStarted, 30};
  histories[9] = BurstHistory{{100}, kStarted, 0};
  histories[12] = BurstHistory{{100, 130}, kStopped, 0};
  auto f = StateManagerFactory::create(histories, LimitsSetter(api), 300, 3600, 2.0, 1.5);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "ZELs 9, 12 are marked as 'overusing' in initial history loaded from persistent storage!");
  histories.erase(9);
  histories.erase(12);
  EXPECT_TRUE(StateManagerFactory::create(histories, LimitsSetter(api), 300, 3600, 2.0, 1.5).ok());
}

TEST_F(BursterStub, LargeKernelIdsUseTheShiftedIdForLimitsLibraryAndEvents) {
  ZelsTracker tracker(factory(), kZelIdBase);
  const uint32_t big = 1000001001;
  // The normal limits are keyed by the shifted id 1001, the readings below by the kernel id; the
  // tracker has to translate between them.
  const NormalLimitsMap normal{{1001, kNormal100}, {1000000000, kNormal100}};
  auto events = tracker.update(1000, normal, {{big, kAtNormal}, {1000000000, kAtNormal}}, {});
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(tracker.managers().contains(big));
  EXPECT_EQ(tracker.managers().at(big).id(), 1001u);
  EXPECT_EQ(tracker.managers().at(1000000000).id(), 1000000000u);
  EXPECT_EQ(tracker.unbursted(), (ContainerIdSet{big, 1000000000}));

  ASSERT_TRUE(tracker.burst(big, 1000).ok());
  EXPECT_EQ(stub_.setup_lines(), (std::vector<std::string>{setup_line(1001, 200, 1536)}));

  // Confirmed bursted, then overusing: the event carries 1001.
  EXPECT_TRUE(tracker.update(1005, normal, {{big, kRaised}}, {{big, {50, 0}}}).empty());
  EXPECT_EQ(tracker.bursted(), ContainerIdSet{big});
  events = tracker.update(1010, normal, {{big, kRaised}}, {{big, {150, 0}}});
  EXPECT_EQ(events, (std::vector<BurstingEvent>{{1010, 1001, kStarted}}));
  EXPECT_EQ(tracker.overusing(), ContainerIdSet{big});
}

// The settings are read once, so every machine the tracker makes points to
// the one object its factory holds, and bursts through it: the multipliers
// and the quota are the factory's for each container.
TEST_F(BursterStub, EveryMachineSharesTheFactorysSettings) {
  // 120 and 1800 differ from the fixture's defaults of 300 and 3600, so a manager that did not
  // take the factory's values would show.
  ZelsTracker tracker(factory({}, 120, 1800), kZelIdBase);
  const NormalLimitsMap normal{{1001, kNormal100}, {1002, kNormal100}, {1003, kNormal100}};
  tracker.update(1000, normal, {{1001, kAtNormal}, {1002, kAtNormal}, {1003, kAtNormal}}, {});
  ASSERT_EQ(tracker.managers().size(), 3u);
  const BurstSettings* shared = tracker.factory().settings().get();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->cpu_multiplier, 2.0);
  EXPECT_EQ(shared->io_multiplier, 1.5);
  for (const auto& [k, m] : tracker.managers()) {
    // Compares addresses, not contents: an equal copy would fail here.
    EXPECT_EQ(&m.settings(), shared) << k;
    EXPECT_EQ(m.quota(), 120) << k;
    EXPECT_EQ(m.quota_window(), 1800) << k;
  }
  ASSERT_TRUE(tracker.burst(1001, 1000).ok());
  ASSERT_TRUE(tracker.burst(1003, 1000).ok());
  EXPECT_EQ(stub_.setup_lines(),
            (std::vector<std::string>{setup_line(1001, 200, 1536), setup_line(1003, 200, 1536)}));
}

TEST_F(BursterStub, ContainersWithoutNormalLimitsOrOfAResellerGetNoManager) {
  LogCapture cap;
  ZelsTracker tracker(factory(), kZelIdBase);
  const NormalLimitsMap normal{{1001, kNormal100}, {1002, kNormal100}};
  // Container 0 gets no manager, 1002 carries a nonzero third word and so counts as a reseller's,
  // and 1003 has no entry in the normal limits.
  const CurrentLimitsMap stats{{0, kAtNormal}, {1001, kAtNormal}, {1002, {100, 1024, 5}}, {1003, kAtNormal}};
  for (int64_t t : {1000, 1005, 1010}) tracker.update(t, normal, stats, {});
  EXPECT_EQ(tracker.managers().size(), 1u);
  EXPECT_TRUE(tracker.managers().contains(1001));
  EXPECT_EQ(count_messages(cap, "ZEL \"1003\": normal limits not available, skipping"), 3u);
  EXPECT_EQ(count_messages(cap, "ZEL \"1001\": unknown ZEL appeared - created manager for it"), 1u);
  EXPECT_EQ(count_messages(cap, "ZEL \"1002\": normal limits not available, skipping"), 0u);

  // Limits that arrive later give it a manager; an existing one keeps its
  // last normal limits when the map loses them.
  tracker.update(1015, {{1003, kNormal100}}, stats, {});
  EXPECT_TRUE(tracker.managers().contains(1003));
  EXPECT_TRUE(tracker.managers().contains(1001));
  EXPECT_EQ(tracker.managers().at(1001).normal_limits(), kNormal100);
}

TEST_F(BursterStub, AContainerGoneWhileOverusingStopsAndIsForgottenOnceItsWindowIsClear) {
  LogCapture cap;
  // The window is cut to 100 seconds so that the overuse leaves it within a few ticks.
  ZelsTracker tracker(factory({}, 300, 100), kZelIdBase);
  const NormalLimitsMap normal{{1001, kNormal100}};
  tracker.update(1000, normal, {{1001, kRaised}}, {{1001, {50, 0}}});
  EXPECT_EQ(tracker.update(1010, normal, {{1001, kRaised}}, {{1001, {150, 0}}}),
            (std::vector<BurstingEvent>{{1010, 1001, kStarted}}));

  // A container missing from the readings while overusing gets its Stopped at the time of that
  // tick, which closes the interval at 1020 - 1010 = 10 seconds.
  EXPECT_EQ(tracker.update(1020, normal, {}, {}), (std::vector<BurstingEvent>{{1020, 1001, kStopped}}));
  EXPECT_TRUE(tracker.bursted().empty());
  EXPECT_TRUE(tracker.overusing().empty());
  EXPECT_TRUE(tracker.unbursted().empty());
  ASSERT_TRUE(tracker.managers().contains(1001)) << "its overuse still lies in the window";
  EXPECT_EQ(tracker.managers().at(1001).state(), BurstState::Existed);

  // At 1100 the window begins at 1000 and still covers 1010 to 1020; at 1130 it begins at 1030, so
  // no overuse is left and the manager goes.
  tracker.update(1100, normal, {}, {});
  EXPECT_TRUE(tracker.managers().contains(1001));
  tracker.update(1130, normal, {}, {});
  EXPECT_FALSE(tracker.managers().contains(1001));
  EXPECT_TRUE(cap.contains("ZEL \"1001\": no longer active and has empty history — forgetting manager"));
}

TEST_F(BursterStub, OveruseTimeCountsTheOpenIntervalAgainstTheQuota) {
  BurstHistoryMap loaded;
  loaded[1001] = BurstHistory{{1000, 1020}, kStarted, 20};
  loaded[1002] = BurstHistory{{1000, 1100}, kStarted, 100};  // never in the readings
  ZelsTracker tracker(factory(loaded), kZelIdBase);
  const NormalLimitsMap normal{{1001, kNormal100}};
  tracker.update(1300, normal, {{1001, kRaised}}, {{1001, {50, 0}}});
  // Overuse opens at 1310 on top of the 20 seconds loaded; the sum reaches the quota of 300 at
  // 1590, between the two updates below.
  tracker.update(1310, normal, {{1001, kRaised}}, {{1001, {150, 0}}});
  EXPECT_TRUE(tracker.exceeded().empty());

  tracker.update(1589, normal, {{1001, kRaised}}, {{1001, {150, 0}}});  // 20 + 279
  EXPECT_TRUE(tracker.exceeded().empty());
  tracker.update(1600, normal, {{1001, kRaised}}, {{1001, {150, 0}}});  // 20 + 290
  EXPECT_EQ(tracker.exceeded(), ContainerIdSet{1001});
  // Running out of quota does not by itself end the overuse: the container is in both sets while
  // its limits are still raised and its usage high.
  EXPECT_EQ(tracker.overusing(), ContainerIdSet{1001});
  // A loaded history leaves the factory when its container gets a manager, so the one for 1002,
  // which has not appeared, is still held.
  EXPECT_TRUE(tracker.factory().initial_histories().contains(1002));
  EXPECT_FALSE(tracker.factory().initial_histories().contains(1001));
}

TEST_F(BursterStub, EmptyReadingsEmptyTheSetsAndCommandsNeedAManager) {
  ZelsTracker tracker(factory(), kZelIdBase);
  const NormalLimitsMap normal{{1001, kNormal100}, {1002, kNormal100}, {1003, kNormal100}};
  // Container 1003 uses no CPU but 2000000 of IO, so overuse of one resource is enough, and it
  // counts as bursted and overusing from its first reading.
  tracker.update(1000, normal, {{1001, kAtNormal}, {1002, kRaised}, {1003, kRaised}},
                 {{1003, {0, 2000000}}});
  EXPECT_EQ(tracker.unbursted(), ContainerIdSet{1001});
  EXPECT_EQ(tracker.bursted(), (ContainerIdSet{1002, 1003}));
  EXPECT_EQ(tracker.overusing(), ContainerIdSet{1003});

  tracker.update(1005, normal, {}, {});
  EXPECT_TRUE(tracker.unbursted().empty());
  EXPECT_TRUE(tracker.bursted().empty());
  EXPECT_TRUE(tracker.overusing().empty());
  for (const auto& [k, m] : tracker.managers()) EXPECT_EQ(m.state(), BurstState::Existed) << k;

  // 4242 was in no reading, so the commands return an error instead of creating a manager for it.
  auto none = tracker.burst(4242, 1005);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "InvalidStateError: Manager not found");
  EXPECT_FALSE(tracker.unburst(4242, 1005).ok());
}

}  // namespace
}  // namespace tessorim
