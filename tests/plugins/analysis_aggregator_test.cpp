// The two usage aggregators: period closing, weighting, idle records,
// derived IOPS faults and the handling of zero-time records.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "plugins/analysis/domain_usage_aggregator.hpp"
#include "plugins/analysis/zel_usage_aggregator.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

ZelUsage tick_usage(double time, double cpu) {
  ZelUsage u;
  u.time = time;
  u.cpu_usage = cpu;
  u.lcpu = 10000;
  return u;
}

class AggregatorTest : public ::testing::Test {
 protected:
  // One tick at `t` with these records; the previous reading holds the
  // same ids unless `fresh` names one that is new.
  void tick(int64_t t, ZelUsageMap usages, bool delta_valid = true) {
    data_.old_timestamp = delta_valid ? t - 5 : t;
    data_.timestamp = t;
    data_.old_stats.clear();
    for (const auto& [id, u] : usages)
      if (u.time != 0 || !delta_valid) data_.old_stats[id] = ProcZelEntry{};
    data_.zel_usages_5s = std::make_shared<const ZelUsageMap>(std::move(usages));
    ASSERT_TRUE(agg_.execute(data_).ok());
  }
  ZelData data_;
  ZelUsageAggregator agg_{60};
};

TEST_F(AggregatorTest, FirstPeriodHoldsThirteenTicksThenTwelve) {
  testing::LogCapture cap;
  int64_t t = 1'700'000'000;
  for (int i = 0; i <= 12 + 12 + 12; ++i, t += 5) tick(t, {{0, tick_usage(i == 0 ? 0 : 5, 0)}});
  std::vector<std::string> ticks;
  for (const auto& r : cap.records())
    if (r.message == "ZelUsageAggregator: finalized aggregation") ticks.push_back(testing::LogCapture::field(r, "ticks"));
  EXPECT_EQ(ticks, (std::vector<std::string>{"13", "12", "12"}));
}

TEST_F(AggregatorTest, AveragesWeightOnlyTheTicksAContainerAppearedIn) {
  tick(1000, {{0, tick_usage(0, 0)}});
  tick(1005, {{0, tick_usage(5, 0)}, {7, tick_usage(5, 100)}});
  tick(1015, {{0, tick_usage(10, 0)}, {7, tick_usage(10, 400)}});
  EXPECT_FALSE(data_.zel_usage_ready);
  tick(1060, {{0, tick_usage(45, 0)}});
  ASSERT_TRUE(data_.zel_usage_ready);
  const AggregatedZelUsage& r = data_.zel_usage.at(7);
  EXPECT_DOUBLE_EQ(r.cpu, (100.0 * 5 + 400.0 * 10) / 15);
  EXPECT_EQ(r.cpu_limit, 10000);
  EXPECT_EQ(r.created, 1060);
  EXPECT_EQ(r.count, 0u);

  // Between closes the previous result stays while ready is false.
  tick(1065, {{0, tick_usage(5, 0)}});
  EXPECT_FALSE(data_.zel_usage_ready);
  EXPECT_EQ(data_.zel_usage.count(7), 1u);
}

TEST_F(AggregatorTest, IdleContainersGiveNoRecordButContainerZeroDoes) {
  tick(1000, {{0, tick_usage(5, 0)}, {8, tick_usage(5, 0)}});
  tick(1060, {{0, tick_usage(5, 0)}, {8, tick_usage(5, 0)}});
  EXPECT_EQ(data_.zel_usage.count(0), 1u);
  EXPECT_EQ(data_.zel_usage.count(8), 0u);
}

TEST_F(AggregatorTest, IopsFaultIsDerivedFromTheAverage) {
  ZelUsage at_limit = tick_usage(5, 0);
  at_limit.iops = 50;
  at_limit.liops = 50;
  ZelUsage no_limit = tick_usage(5, 0);
  no_limit.iops = 50;
  tick(1000, {{0, tick_usage(5, 0)}, {9, at_limit}, {10, no_limit}});
  tick(1060, {{0, tick_usage(5, 0)}});
  EXPECT_EQ(data_.zel_usage.at(9).iops_fault, 1);
  EXPECT_EQ(data_.zel_usage.at(10).iops_fault, 0);
}

TEST_F(AggregatorTest, NewContainerStartsAfreshOnAValidTick) {
  tick(1000, {{0, tick_usage(5, 0)}, {7, tick_usage(5, 900)}});
  tick(1005, {{0, tick_usage(5, 0)}, {7, tick_usage(0, 0)}});  // a new holder of id 7
  tick(1060, {{0, tick_usage(5, 0)}, {7, tick_usage(5, 100)}});
  EXPECT_DOUBLE_EQ(data_.zel_usage.at(7).cpu, 100.0);
}

// A tick whose delta is invalid for everyone (the wall clock stepped back)
// must not cost the open period of every container.
TEST_F(AggregatorTest, ClockStepKeepsTheOpenAccumulators) {
  tick(1000, {{0, tick_usage(5, 0)}, {7, tick_usage(5, 900)}});
  tick(990, {{0, tick_usage(0, 0)}, {7, tick_usage(0, 0)}}, false);
  EXPECT_EQ(agg_.open_accumulators(), 2u);
  tick(1060, {{0, tick_usage(5, 0)}, {7, tick_usage(5, 100)}});
  ASSERT_TRUE(data_.zel_usage_ready);
  EXPECT_DOUBLE_EQ(data_.zel_usage.at(7).cpu, 500.0);

  // On such a tick a container absent from the previous reading is new.
  tick(1065, {{0, tick_usage(5, 0)}, {7, tick_usage(5, 900)}});
  data_.old_timestamp = data_.timestamp = 1065;
  data_.old_stats = {{0, ProcZelEntry{}}};
  data_.zel_usages_5s = std::make_shared<const ZelUsageMap>(ZelUsageMap{{0, tick_usage(0, 0)}, {7, tick_usage(0, 0)}});
  ASSERT_TRUE(agg_.execute(data_).ok());
  tick(1130, {{0, tick_usage(5, 0)}, {7, tick_usage(5, 100)}});
  EXPECT_DOUBLE_EQ(data_.zel_usage.at(7).cpu, 100.0);
}

// Each tick's records go to their own container's sums whatever order
// the tick's map lists them in, also after one of them starts afresh in
// the middle of a tick.
TEST_F(AggregatorTest, RecordsReachTheirOwnSumsAsTheOrderChanges) {
  // The ids 0..200 with cpu `scale` x id, inserted in `ids` order into a
  // map sized for `room`: the room and order change the map's own order.
  auto usages = [](std::vector<uint32_t> ids, size_t room, double scale, uint32_t fresh_id = UINT32_MAX) {
    ZelUsageMap m;
    m.reserve(room);
    for (uint32_t id : ids) m.emplace(id, tick_usage(id == fresh_id ? 0 : 5, id == fresh_id ? 0 : scale * id));
    return m;
  };
  std::vector<uint32_t> up, down;
  for (uint32_t id = 0; id <= 200; ++id) up.push_back(id);
  down.assign(up.rbegin(), up.rend());
  tick(1000, usages(up, 201, 1));
  tick(1005, usages(down, 1000, 1));
  tick(1010, usages(up, 201, 1, 50));  // a new holder of id 50
  tick(1015, usages(up, 201, 2));
  tick(1020, usages(down, 201, 1));
  tick(1060, usages(up, 201, 1));
  ASSERT_TRUE(data_.zel_usage_ready);
  for (uint32_t id = 1; id <= 200; ++id) {
    SCOPED_TRACE(id);
    // Five ticks at id and one at 2 x id, or for id 50 two at id and one
    // at 2 x id after its new start.
    EXPECT_DOUBLE_EQ(data_.zel_usage.at(id).cpu, id == 50 ? 4.0 * id / 3 : 7.0 * id / 6);
  }
}

TEST_F(AggregatorTest, TimestampGoingBackKeepsThePeriodOpen) {
  tick(1000, {{0, tick_usage(5, 0)}});
  tick(900, {{0, tick_usage(5, 0)}});
  tick(1055, {{0, tick_usage(5, 0)}});
  EXPECT_FALSE(data_.zel_usage_ready);
  tick(1060, {{0, tick_usage(5, 0)}});
  EXPECT_TRUE(data_.zel_usage_ready);
}

TEST(DomainAggregator, EmptyBetweenClosesAndEventOnEveryClose) {
  testing::LogCapture cap;
  DomainUsageAggregator agg(60);
  ZelData data;
  auto run = [&](int64_t t, DomainUsageMap m) {
    data.old_timestamp = t - 5;
    data.timestamp = t;
    data.old_stats = {{5001, ProcZelEntry{}}};
    data.domain_usages_5s = std::make_shared<const DomainUsageMap>(std::move(m));
    ASSERT_TRUE(agg.execute(data).ok());
  };
  run(1000, {{{1001, 5001}, tick_usage(5, 300)}});
  EXPECT_TRUE(data.domain_usage.empty());
  run(1005, {{{1001, 5001}, tick_usage(0, 0)}});
  auto first_sight = cap.find(
      "DomainUsageAggregator: first sight of domain id, dropping accumulated data from a previous holder of that id");
  ASSERT_NE(first_sight, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*first_sight, "domain_id"), "5001");
  run(1060, {{{1001, 5001}, tick_usage(5, 100)}});
  ASSERT_EQ(data.domain_usage.size(), 1u);
  EXPECT_EQ(data.domain_usage.begin()->second.id, 5001u);
  EXPECT_DOUBLE_EQ(data.domain_usage.begin()->second.cpu, 100.0);
  run(1065, {});
  EXPECT_TRUE(data.domain_usage.empty());
  run(1120, {});
  size_t closes = 0;
  for (const auto& r : cap.records())
    if (r.message == "DomainUsageAggregator: finalized aggregation") ++closes;
  EXPECT_EQ(closes, 2u);
}

}  // namespace
}  // namespace tessorim
