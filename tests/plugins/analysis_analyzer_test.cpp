// The usage computation of one container and the analyzer's rules over a
// whole reading: activity, aggregate owners, domain roll-up, faults.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "plugins/analysis/zel_usage_analyzer.hpp"
#include "plugins/analysis/zel_usage_calc.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

ProcZelEntry row(uint32_t id) {
  ProcZelEntry e;
  e.id = id;
  return e;
}

TEST(CalcZelUsage, CpuIsCappedAtItsLimitWithOneFault) {
  ProcZelEntry p = row(500), c = row(500);
  p.cpu_usage = 5'000'000'000;
  c.cpu_usage = 15'000'000'000;  // a rise of 1e10 over 5 s
  p.cpu_limit = c.cpu_limit = 15000;
  const ZelUsage u = calc_zel_usage(8, &p, c, 4'000'000'000, true, 5.0, 4);
  EXPECT_EQ(u.lcpu, 15000u);
  EXPECT_EQ(u.cpu_usage, 15000.0);
  EXPECT_EQ(u.cpu_fault, 1u);
  EXPECT_EQ(u.time, 5.0);

  c.cpu_limit = p.cpu_limit = 0;
  EXPECT_EQ(calc_zel_usage(8, &p, c, 4'000'000'000, true, 5.0, 4).cpu_usage, 20000.0);
}

TEST(CalcZelUsage, TableOfRules) {
  struct Case {
    const char* what;
    uint32_t version;
    bool with_previous;
    void (*setup)(ProcZelEntry& p, ProcZelEntry& c);
    void (*check)(const ZelUsage& u);
  };
  const Case cases[] = {
      {"v7 limit carries procs x 100", 7, true, [](ProcZelEntry& p, ProcZelEntry& c) { p.cpu_limit = c.cpu_limit = 25; },
       [](const ZelUsage& u) { EXPECT_EQ(u.lcpu, 10000u); }},
      {"counters going back give no rate", 8, true,
       [](ProcZelEntry& p, ProcZelEntry& c) {
         p.cpu_usage = 100;
         c.cpu_usage = 50;
         p.mem_fault = 9;
         c.mem_fault = 3;
         p.io_usage = 900;
         c.io_usage = 10;
       },
       [](const ZelUsage& u) {
         EXPECT_EQ(u.cpu_usage, 0.0);
         EXPECT_EQ(u.mem_fault, 0u);
         EXPECT_EQ(u.io_usage, 0.0);
       }},
      {"memory fault rise below the limit", 8, true,
       [](ProcZelEntry& p, ProcZelEntry& c) {
         p.mem_limit = c.mem_limit = 1000;
         c.mem_usage = 10;
         p.mem_fault = 1;
         c.mem_fault = 4;
       },
       [](const ZelUsage& u) {
         EXPECT_EQ(u.mem_usage, 1000.0);
         EXPECT_EQ(u.mem_fault, 3u);
       }},
      {"no memory limit never faults", 8, true, [](ProcZelEntry&, ProcZelEntry& c) { c.mem_usage = 77; },
       [](const ZelUsage& u) {
         EXPECT_EQ(u.mem_usage, 77.0);
         EXPECT_EQ(u.mem_fault, 0u);
       }},
      {"level at the limit is one fault", 8, true,
       [](ProcZelEntry&, ProcZelEntry& c) {
         c.nproc_limit = 20;
         c.nproc = 25;
       },
       [](const ZelUsage& u) {
         EXPECT_EQ(u.nproc, 20.0);
         EXPECT_EQ(u.nproc_fault, 1u);
       }},
      {"v5 has no io, memphy, nproc, iops", 5, true,
       [](ProcZelEntry& p, ProcZelEntry& c) {
         c.io_limit = c.memphy_limit = c.nproc_limit = c.iops_limit = 5;
         c.memphy = c.nproc = 9;
         c.io_usage = 1000;
         c.iops = 99;
         p.iops = 1;
       },
       [](const ZelUsage& u) {
         EXPECT_EQ(u.io, 0u);
         EXPECT_EQ(u.lmemphy, 0u);
         EXPECT_EQ(u.lnproc, 0u);
         EXPECT_EQ(u.liops, 0u);
         EXPECT_EQ(u.io_usage, 0.0);
         EXPECT_EQ(u.memphy, 0.0);
         EXPECT_EQ(u.nproc, 0.0);
         EXPECT_EQ(u.iops, 0.0);
       }},
      {"io and iops rates with caps", 8, true,
       [](ProcZelEntry& p, ProcZelEntry& c) {
         p.io_usage = 0;
         c.io_usage = 50;  // KiB over 5 s
         c.io_limit = 5;   // KiB/s
         c.iops = 100;
         c.iops_limit = 0;
       },
       [](const ZelUsage& u) {
         EXPECT_EQ(u.io, 5120u);
         EXPECT_EQ(u.io_usage, 5120.0);
         EXPECT_EQ(u.io_fault, 1u);
         EXPECT_EQ(u.iops, 20.0);
         EXPECT_EQ(u.iops_fault, 0u);
       }},
      {"no previous row: no rates, limits changed", 8, false,
       [](ProcZelEntry&, ProcZelEntry& c) {
         c.cpu_usage = 1'000'000;
         c.mem_limit = 10;
         c.mem_usage = 10;
       },
       [](const ZelUsage& u) {
         EXPECT_EQ(u.time, 0.0);
         EXPECT_EQ(u.cpu_usage, 0.0);
         EXPECT_TRUE(u.has_changed_limits);
         EXPECT_TRUE(u.has_changed_nproc);
         EXPECT_EQ(u.mem_usage, 10.0);
         EXPECT_EQ(u.mem_fault, 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcZelEntry prev = row(500), cur = row(500);
    c.setup(prev, cur);
    c.check(calc_zel_usage(c.version, c.with_previous ? &prev : nullptr, cur, 4'000'000'000, true, 5.0, 4));
  }
}

TEST(CalcZelUsage, ZeroTotalClockGivesNoNanAndNoFault) {
  ProcZelEntry p = row(500), c = row(500);
  c.cpu_usage = 1'000'000;
  c.cpu_limit = p.cpu_limit = 100;
  const ZelUsage u = calc_zel_usage(8, &p, c, 0, true, 5.0, 0);
  EXPECT_FALSE(std::isnan(u.cpu_usage));
  EXPECT_EQ(u.cpu_usage, 0.0);
  EXPECT_EQ(u.cpu_fault, 0u);
}

class AnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.ZEL_VERSION = 8;
    data_.procs = 4;
    data_.totalHz = 4'000'000'000;
    data_.old_timestamp = 1000;
    data_.timestamp = 1005;
  }
  // A container present in both readings with the same counters.
  void idle(uint32_t id, uint32_t zep = 0) {
    ProcZelEntry e = row(id);
    e.parent_zep_id = zep;
    data_.stats[id] = data_.old_stats[id] = e;
  }
  void busy(uint32_t id, uint32_t zep = 0, uint64_t cpu_rise = 1'000'000'000) {
    idle(id, zep);
    data_.stats[id].cpu_usage += cpu_rise;
  }
  ZelData data_;
  ZelUsageAnalyzer analyzer_;
};

TEST_F(AnalyzerTest, IdleContainersAreAbsentAndContainerZeroAlwaysPresent) {
  idle(0);
  idle(500);
  busy(501);
  busy(502, 0, 10'000'000'000);  // 1e10 over 5 s on 4 CPUs at 4e9 Hz in all
  data_.stats[502].cpu_limit = data_.old_stats[502].cpu_limit = 15000;
  ASSERT_TRUE(analyzer_.execute(data_).ok());
  EXPECT_EQ(data_.zel_usages_5s->at(502).cpu_usage, 15000.0);
  EXPECT_EQ(data_.zel_usages_5s->at(502).cpu_fault, 1u);
  EXPECT_TRUE(data_.faults.at(502).cpu_fault);
  EXPECT_EQ(data_.zel_usages_5s->count(0), 1u);
  EXPECT_EQ(data_.zel_usages_5s->count(500), 0u);
  EXPECT_EQ(data_.zel_usages_5s->at(501).cpu_usage, 2000.0);
  EXPECT_EQ(data_.faults.size(), 1u);
}

// A run takes back the nodes of the map it published last only when the
// record alone still holds it: a map kept elsewhere (a plugin, a thread)
// stays as it was, and the new map holds the same entries in the same
// order as one built afresh, whichever way it was built.
TEST_F(AnalyzerTest, ANewRunLeavesAHeldMapAloneAndKeepsTheEntryOrder) {
  for (uint32_t id = 0; id < 3000; ++id) busy(id);
  ASSERT_TRUE(analyzer_.execute(data_).ok());
  const std::shared_ptr<const ZelUsageMap> held = data_.zel_usages_5s;
  const ZelUsageMap copy = *held;

  auto order = [](const ZelUsageMap& m) {
    std::vector<std::pair<uint32_t, double>> out;
    for (const auto& [id, u] : m) out.emplace_back(id, u.cpu_usage);
    return out;
  };
  std::vector<std::vector<std::pair<uint32_t, double>>> runs;
  for (int run = 0; run < 3; ++run) {
    // Fewer accounts than before, with other figures; the first of these
    // runs finds the last map held, the next two take their nodes back.
    data_.stats.clear();
    data_.old_stats.clear();
    for (uint32_t id = 0; id < 2500; ++id) busy(id, 0, 4'000'000 * (id + run));
    ASSERT_TRUE(analyzer_.execute(data_).ok());
    runs.push_back(order(*data_.zel_usages_5s));
  }
  EXPECT_TRUE(*held == copy);
  EXPECT_EQ(runs[0].size(), 2500u);
  // A fresh analyzer builds every map from new nodes.
  ZelUsageAnalyzer fresh;
  ASSERT_TRUE(fresh.execute(data_).ok());
  EXPECT_TRUE(order(*data_.zel_usages_5s) == runs[2]);
  ASSERT_TRUE(fresh.execute(data_).ok());
  EXPECT_TRUE(order(*data_.zel_usages_5s) == runs[2]);
}

// A run whose active rows come as they did last run writes over last
// run's map in place; whatever changes between readings, every run's
// usage and faults match, entry for entry and in order, those an
// analyzer new to the reading computes.
TEST_F(AnalyzerTest, ReusedMapMatchesAFreshRunAsTheReadingChanges) {
  std::set<uint32_t> present, quiet;
  for (uint32_t id = 0; id < 300; ++id) present.insert(id);
  auto last_in_order = [this] {
    uint32_t last = 0;
    for (const auto& [id, row] : data_.stats)
      if (data_.zel_usages_5s->count(id) != 0) last = id;
    return last;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  std::shared_ptr<const ZelUsageMap> held;
  const Step steps[] = {
      {"first reading", [] {}},
      {"same rows, other figures", [] {}},
      {"same rows again", [] {}},
      {"a row in the middle goes idle", [&] { quiet.insert(150); }},
      {"it comes back", [&] { quiet.erase(150); }},
      {"the last row in order goes idle", [&] { quiet.insert(last_in_order()); }},
      {"a new row", [&] { present.insert(5000); }},
      {"a row leaves the reading", [&] { present.erase(7); }},
      {"the map is held elsewhere", [&] { held = data_.zel_usages_5s; }},
      {"it is let go", [&] { held.reset(); }},
      {"every row idle", [&] { quiet = present; }},
      {"all busy again", [&] { quiet.clear(); }},
  };
  auto entries = [](const auto& map) { return std::vector<typename std::decay_t<decltype(map)>::value_type>(map.begin(), map.end()); };
  uint64_t step_no = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ++step_no;
    data_.stats.clear();
    data_.old_stats.clear();
    for (uint32_t id : present) {
      if (quiet.count(id) != 0) {
        idle(id);
        continue;
      }
      // Every seventh row over its processor limit, so faults change too.
      busy(id, 0, 1'000'000 * (id + step_no));
      if (id % 7 == step_no % 7) data_.stats[id].cpu_limit = data_.old_stats[id].cpu_limit = 1;
    }
    ZelData reference = data_;
    ASSERT_TRUE(ZelUsageAnalyzer().execute(reference).ok());
    ASSERT_TRUE(analyzer_.execute(data_).ok());
    EXPECT_EQ(entries(*data_.zel_usages_5s), entries(*reference.zel_usages_5s));
    EXPECT_EQ(entries(data_.faults), entries(reference.faults));
  }
}

TEST_F(AnalyzerTest, FaultFlagsSkipContainerZero) {
  busy(0);
  data_.stats[0].cpu_limit = data_.old_stats[0].cpu_limit = 1;
  busy(501);
  data_.stats[501].memphy_limit = 10;
  data_.stats[501].memphy = 10;
  ASSERT_TRUE(analyzer_.execute(data_).ok());
  EXPECT_EQ(data_.zel_usages_5s->at(0).cpu_fault, 1u);
  ASSERT_EQ(data_.faults.size(), 1u);
  const FaultInfo& f = data_.faults.at(501);
  EXPECT_TRUE(f.mem_fault);
  EXPECT_FALSE(f.cpu_fault);
}

TEST_F(AnalyzerTest, OwnerWithOnlyItsDomainsIsReportedFromItsAggregate) {
  const uint32_t owner = 1001;
  busy(owner, owner, 1'000'000'000);
  busy(5001, owner, 2'000'000'000);
  data_.stats[5001].mep_limit = 1;
  data_.stats[5001].mep = 1;  // one entry-process fault on the domain
  auto domains = std::make_shared<DomainOwnerMap>();
  (*domains)[5001] = DomainEntry{"/home/o/a", "a.example", owner};
  data_.domain_owners = domains;
  ProcZelEntry agg = row(4294967295u);
  agg.is_zep_aggregate = true;
  data_.old_reseller_stats[owner] = agg;
  agg.cpu_usage = 3'000'000'000;
  data_.reseller_stats[owner] = agg;

  testing::LogCapture cap;
  ASSERT_TRUE(analyzer_.execute(data_).ok());
  ASSERT_EQ(data_.zel_usages_5s->count(owner), 1u);
  EXPECT_EQ(data_.zel_usages_5s->at(owner).cpu_usage, 6000.0);  // from the aggregate
  EXPECT_EQ(data_.zel_usages_5s->at(owner).mep_fault, 1u);      // rolled up from the domain
  EXPECT_EQ(data_.domain_usages_5s->count({owner, 5001}), 1u);
  EXPECT_EQ(data_.zel_usages_5s->count(5001), 0u);
  auto rec = cap.find("ZelUsageAnalyzer: account row sourced from ZEP aggregate");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*rec, "own_zel_cpu"), "2000.0");
  EXPECT_EQ(testing::LogCapture::field(*cap.find("ZelUsageAnalyzer: computed usage"), "aggregate_candidates"), "1");

  // An unrelated container in the ZEP turns the aggregate rule off.
  busy(777, owner);
  ASSERT_TRUE(analyzer_.execute(data_).ok());
  EXPECT_EQ(data_.zel_usages_5s->at(owner).cpu_usage, 2000.0);

  // A real reseller is never an aggregate owner.
  data_.stats.erase(777);
  data_.old_stats.erase(777);
  data_.reseller_uids = std::make_shared<const UidSet>(UidSet{owner});
  ASSERT_TRUE(analyzer_.execute(data_).ok());
  EXPECT_EQ(data_.zel_usages_5s->at(owner).cpu_usage, 2000.0);
}

// A faulting domain whose owner has no account row this tick keeps its
// faults in its own record; no owner row or fault flag is made up for it.
TEST_F(AnalyzerTest, DomainFaultsWithoutAnOwnerRowStayWithTheDomain) {
  const uint32_t owner = 1001;
  idle(owner);  // the owner's own container is idle: no account row
  busy(5001, owner);
  data_.stats[5001].mep_limit = 1;
  data_.stats[5001].mep = 1;
  auto domains = std::make_shared<DomainOwnerMap>();
  (*domains)[5001] = DomainEntry{"/home/o/a", "a.example", owner};
  data_.domain_owners = domains;

  testing::LogCapture cap;
  ASSERT_TRUE(analyzer_.execute(data_).ok());
  EXPECT_EQ(data_.zel_usages_5s->count(owner), 0u);
  ASSERT_EQ(data_.domain_usages_5s->count({owner, 5001}), 1u);
  EXPECT_EQ(data_.domain_usages_5s->at({owner, 5001}).mep_fault, 1u);
  EXPECT_TRUE(data_.faults.empty());
  auto rec = cap.find(
      "ZelUsageAnalyzer: domain faulted but its owner has no account row this tick; faults not rolled up");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*rec, "owner_uid"), "1001");
  EXPECT_FALSE(cap.contains("ZelUsageAnalyzer: rolled per-domain faults into account rows"));
}

TEST_F(AnalyzerTest, InvalidDeltaGivesTimeZeroButKeepsActivity) {
  busy(501);
  data_.timestamp = data_.old_timestamp;  // readings less than a second apart
  ASSERT_TRUE(analyzer_.execute(data_).ok());
  ASSERT_EQ(data_.zel_usages_5s->count(501), 1u);
  EXPECT_EQ(data_.zel_usages_5s->at(501).time, 0.0);
  EXPECT_EQ(data_.zel_usages_5s->at(501).cpu_usage, 0.0);
}

}  // namespace
}  // namespace tessorim
