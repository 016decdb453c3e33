// The container collector against list files in a temporary folder and a
// scripted control panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "compat/proc_zel.hpp"
#include "plugins/collectors/zel_collector.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;

// A control panel whose reseller answer is set by the test.
class FakePanel : public PanelApi {
 public:
  HelperResult<std::vector<std::string>> answer = std::vector<std::string>{};
  bool helper_exists() override { return true; }
  HelperResult<std::optional<std::string>> admin_email() override { return std::optional<std::string>(); }
  HelperResult<UserLookupResult> user_info(const std::vector<int64_t>&) override { return HelperError{"unused"}; }
  HelperResult<UserLookupResult> user_info_sys(const std::vector<int64_t>&) override { return HelperError{"unused"}; }
  HelperResult<std::vector<std::string>> resellers() override { return answer; }
  HelperResult<std::optional<std::string>> login_url(std::string_view) override { return std::optional<std::string>(); }
};

// A version-10 row: reseller id, id, then 22 counters of `fill`.
std::string v10_row(uint32_t reseller, uint32_t id, int fill = 1) {
  std::string row = std::to_string(reseller) + "," + std::to_string(id);
  for (int i = 0; i < 22; ++i) row += "," + std::to_string(fill);
  return row + "\n";
}

class ZelCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("collectors-zel-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    panel_ = std::make_shared<FakePanel>();
    collector_ = make_collector();
  }
  void TearDown() override { fs::remove_all(root_); }

  // A collector of the lists under `root_` asking `panel_`.
  std::unique_ptr<ZelCollector> make_collector() {
    return std::make_unique<ZelCollector>(
        root_, panel_,
        [](std::string_view name) -> Result<uint32_t> {
          if (name == "res12") return 12u;
          if (name == "res13") return 13u;
          return CoreError::user_not_found(std::string(name));
        },
        clock_);
  }

  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }

  fs::path root_;
  testing::FakeClock clock_{1700000000};
  std::shared_ptr<FakePanel> panel_;
  std::unique_ptr<ZelCollector> collector_;
  ZelData data_;
};

TEST_F(ZelCollectorTest, ResellerAggregateRowFollowsTheResellerSet) {
  write("list", "10:ZEL\n" + v10_row(0, 0) + v10_row(0, 500));
  write("resellers/zep12/list", "10:ZEL\n" + v10_row(12, 4294967295u) + v10_row(12, 501) + v10_row(12, 0));

  struct Case {
    const char* what;
    HelperResult<std::vector<std::string>> answer;
    bool admitted;
  };
  const Case cases[] = {
      {"usable set with 12", std::vector<std::string>{"res12"}, true},
      {"usable set without 12", std::vector<std::string>{"res13"}, false},
      {"empty usable set", std::vector<std::string>{}, false},
      {"unusable", std::vector<std::string>{"ghost"}, false},
      {"unavailable", HelperError{"helper timed out"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    panel_->answer = c.answer;
    ASSERT_TRUE(collector_->execute(data_).ok());
    EXPECT_EQ(data_.stats.count(1000000012u), c.admitted ? 1u : 0u);
    if (c.admitted) {
      EXPECT_EQ(data_.stats.at(1000000012u).parent_zep_id, 12u);
      EXPECT_TRUE(data_.stats.at(1000000012u).is_zep_aggregate);
    }
    EXPECT_EQ(data_.stats.count(4294967295u), 0u);
    ASSERT_EQ(data_.reseller_stats.count(12), 1u);
    EXPECT_TRUE(data_.reseller_stats.at(12).is_zep_aggregate);
    EXPECT_EQ(data_.stats.at(501).parent_zep_id, 12u);
    EXPECT_EQ(data_.stats.count(0), 1u);  // id 0 kept from the main list only
    EXPECT_EQ(data_.ZEL_VERSION, 10u);
  }
  // The last usable set (the empty one) stays known through Unusable and Unavailable.
  EXPECT_EQ(collector_->known_resellers(), UidSet{});
}

// The reseller names are resolved every tick; each name is looked up in
// the user database once a minute, not once a tick, and an account made
// meanwhile is seen within that minute.
TEST_F(ZelCollectorTest, ResellerNamesAreLookedUpOnceAMinute) {
  write("list", "10:ZEL\n" + v10_row(0, 500));
  std::map<std::string, int> asked;
  bool ghost_exists = false;
  ZelCollector collector(
      root_, panel_,
      [&](std::string_view name) -> Result<uint32_t> {
        ++asked[std::string(name)];
        if (name == "res12") return 12u;
        if (name == "ghost" && ghost_exists) return 77u;
        return CoreError::user_not_found(std::string(name));
      },
      clock_);
  panel_->answer = std::vector<std::string>{"res12", "ghost"};
  for (int tick = 0; tick < 5; ++tick) {
    ASSERT_TRUE(collector.execute(data_).ok());
    clock_.advance(std::chrono::seconds(5));
  }
  EXPECT_EQ(asked, (std::map<std::string, int>{{"res12", 1}, {"ghost", 1}}));
  EXPECT_EQ(*data_.reseller_uids, UidSet{12});

  ghost_exists = true;
  clock_.advance(std::chrono::seconds(40));  // a minute since the lookups
  ASSERT_TRUE(collector.execute(data_).ok());
  EXPECT_EQ(asked, (std::map<std::string, int>{{"res12", 2}, {"ghost", 2}}));
  EXPECT_EQ(*data_.reseller_uids, (UidSet{12, 77}));
}

TEST_F(ZelCollectorTest, KnownSetSurvivesUnusableAndUnavailable) {
  write("list", "10:ZEL\n" + v10_row(0, 500));
  panel_->answer = std::vector<std::string>{"res12"};
  ASSERT_TRUE(collector_->execute(data_).ok());
  panel_->answer = HelperError{"down"};
  ASSERT_TRUE(collector_->execute(data_).ok());
  EXPECT_EQ(*data_.reseller_uids, UidSet{12});
  testing::LogCapture cap;
  panel_->answer = std::vector<std::string>{"ghost"};
  ASSERT_TRUE(collector_->execute(data_).ok());
  EXPECT_EQ(*data_.reseller_uids, UidSet{12});
  auto rec = cap.find("reseller UIDs unresolvable this tick; keeping the previously known set for usage attribution");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*rec, "remembered"), "1");
}

TEST_F(ZelCollectorTest, MainListRowWinsAndAggregateKeyComesFromDirName) {
  write("list", "10:ZEL\n" + v10_row(0, 700, 5));
  write("resellers/zep7/list", "10:ZEL\n" + v10_row(0, 4294967295u, 2) + v10_row(0, 700, 3));
  ASSERT_TRUE(collector_->execute(data_).ok());
  ASSERT_EQ(data_.stats.count(700), 1u);
  EXPECT_EQ(data_.stats.at(700).parent_zep_id, 0u);
  EXPECT_EQ(data_.stats.at(700).cpu_usage, 5u);
  ASSERT_EQ(data_.reseller_stats.count(7), 1u);
  EXPECT_EQ(data_.stats.size(), 1u);  // the aggregate row with reseller id 0 is no container
}

TEST_F(ZelCollectorTest, SuccessiveRunsShiftTheReading) {
  write("list", "10:ZEL\n" + v10_row(0, 500, 1));
  ASSERT_TRUE(collector_->execute(data_).ok());
  EXPECT_TRUE(data_.first_tick);
  EXPECT_EQ(data_.old_timestamp, 0);
  EXPECT_EQ(data_.timestamp, 1700000000);
  const ProcZelMap first = data_.stats;
  clock_.advance(std::chrono::seconds(5));
  write("list", "10:ZEL\n" + v10_row(0, 500, 2));
  ASSERT_TRUE(collector_->execute(data_).ok());
  EXPECT_FALSE(data_.first_tick);
  EXPECT_EQ(data_.old_stats, first);
  EXPECT_EQ(data_.old_timestamp, 1700000000);
  EXPECT_EQ(data_.timestamp, 1700000005);
}

TEST_F(ZelCollectorTest, EachTickHoldsOnlyItsOwnListsRows) {
  // A longer tick, then a shorter one: nothing of the first tick's texts
  // or ids stays. The reseller row of 501 stands in for the main list's
  // only once the main list no longer has 501.
  write("list", "10:ZEL\n" + v10_row(0, 500, 1) + v10_row(0, 501, 1) + v10_row(0, 502, 1));
  write("resellers/zep7/list", "10:ZEL\n" + v10_row(7, 501, 8) + v10_row(7, 700, 3));
  ASSERT_TRUE(collector_->execute(data_).ok());
  ASSERT_EQ(data_.stats.size(), 4u);
  EXPECT_EQ(data_.stats.at(501).cpu_usage, 1u);
  EXPECT_EQ(data_.stats.at(501).parent_zep_id, 0u);

  write("list", "10:ZEL\n" + v10_row(0, 500, 2));
  write("resellers/zep7/list", "10:ZEL\n" + v10_row(7, 501, 9) + v10_row(7, 700, 4));
  ASSERT_TRUE(collector_->execute(data_).ok());
  ASSERT_EQ(data_.stats.size(), 3u);
  EXPECT_EQ(data_.stats.at(500).cpu_usage, 2u);
  EXPECT_EQ(data_.stats.at(501).cpu_usage, 9u);
  EXPECT_EQ(data_.stats.at(501).parent_zep_id, 7u);
  EXPECT_EQ(data_.stats.at(700).cpu_usage, 4u);
  EXPECT_EQ(data_.stats.count(502), 0u);
}

TEST_F(ZelCollectorTest, ResellerRowsBesideEveryMainListSizeKeepTheirOwnCounters) {
  // Main lists of one to eight ids (written out of order), reseller rows
  // below, at, between and above them: a reseller row the main list lacks
  // keeps its own counters and owner, one it has takes the main row.
  for (uint32_t size = 1; size <= 8; ++size) {
    std::string main = "10:ZEL\n";
    for (uint32_t k = size; k >= 1; --k) main += v10_row(0, 100 * k, 1);
    std::string reseller = "10:ZEL\n";
    for (uint32_t id = 50; id <= 100 * size + 50; id += 50) reseller += v10_row(7, id, 3);
    write("list", main);
    write("resellers/zep7/list", reseller);
    ASSERT_TRUE(collector_->execute(data_).ok()) << size;
    ASSERT_EQ(data_.stats.size(), 2 * size + 1) << size;
    for (uint32_t id = 50; id <= 100 * size + 50; id += 50) {
      const bool in_main = id % 100 == 0;
      ASSERT_EQ(data_.stats.count(id), 1u) << size << " " << id;
      EXPECT_EQ(data_.stats.at(id).cpu_usage, in_main ? 1u : 3u) << size << " " << id;
      EXPECT_EQ(data_.stats.at(id).parent_zep_id, in_main ? 0u : 7u) << size << " " << id;
    }
  }
}

using OrderedReading = std::vector<std::pair<uint32_t, ProcZelEntry>>;

// The reading of the lists under `root` that one insertion per row gives,
// reseller rows first, then the main list, a later row replacing an
// earlier one, in the order of the map it builds.
OrderedReading one_insertion_per_row(const fs::path& root, const UidSet& admit) {
  const ResellerListRows resellers = read_reseller_lists(root / "resellers", &admit);
  std::ifstream in(root / "list");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_proc_zel_list(text);
  EXPECT_TRUE(parsed.ok());
  if (!parsed.ok()) return {};
  ProcZelMap want;
  want.reserve(resellers.rows.size() + parsed.value().entries.size());
  for (const ProcZelEntry& row : resellers.rows) want.insert_or_assign(row.id, row);
  for (const ProcZelEntry& row : parsed.value().entries) want.insert_or_assign(row.id, row);
  return OrderedReading(want.begin(), want.end());
}

TEST_F(ZelCollectorTest, ReadingHoldsEveryRowInTheOrderOfOneInsertionPerRow) {
  // The same entries in the same order as one insertion per row. The main
  // list repeats 300 with other counters (the later row wins, at the
  // place of 300's first reseller row), two reseller lists share 300 and
  // 400, and 900 is in no main list.
  write("list", "10:ZEL\n" + v10_row(0, 100, 1) + v10_row(0, 300, 2) + v10_row(0, 200, 3) + v10_row(0, 400, 4) +
                    v10_row(0, 300, 5) + v10_row(0, 500, 6));
  write("resellers/zep12/list", "10:ZEL\n" + v10_row(12, 400, 7) + v10_row(12, 900, 8) + v10_row(12, 300, 9) +
                                    v10_row(12, 4294967295u, 2));
  write("resellers/zep13/list", "10:ZEL\n" + v10_row(13, 300, 10) + v10_row(13, 400, 11) + v10_row(13, 200, 12));
  panel_->answer = std::vector<std::string>{"res12"};
  const OrderedReading want = one_insertion_per_row(root_, UidSet{12});
  ASSERT_EQ(want.size(), 7u);  // 100 to 500, 900 and reseller 12's aggregate
  // Twice: the second reading is built in the nodes of the first.
  for (int tick = 0; tick < 2; ++tick) {
    ASSERT_TRUE(collector_->execute(data_).ok());
    EXPECT_EQ(OrderedReading(data_.stats.begin(), data_.stats.end()), want) << tick;
    EXPECT_EQ(data_.stats.at(300).cpu_usage, 5u);
    EXPECT_EQ(data_.stats.at(900).cpu_usage, 8u);
  }
  // Hosts drawn at random, a new one each tick: thousands of ids, some
  // repeated in the main list, reseller rows in and out of it.
  std::mt19937 random(7);
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    std::uniform_int_distribution<uint32_t> id(1000, 1000 + 1500 * (tick + 1));
    std::string main = "10:ZEL\n";
    for (int k = 0; k < 1000 * (tick + 1); ++k) main += v10_row(0, id(random), k % 50);
    write("list", main);
    fs::remove_all(root_ / "resellers");
    for (uint32_t r = 12; r < 20; ++r) {
      std::string list = "10:ZEL\n";
      for (int k = 0; k < 60; ++k) list += v10_row(r, id(random) + 200 * (k % 2), 7);
      write("resellers/zep" + std::to_string(r) + "/list", list + v10_row(r, 4294967295u, 3));
    }
    ASSERT_TRUE(collector_->execute(data_).ok());
    EXPECT_EQ(OrderedReading(data_.stats.begin(), data_.stats.end()), one_insertion_per_row(root_, UidSet{12}));
  }
}

// A reading is built in the memory of the reading before last. Whatever
// changes between readings, each one matches, entry for entry, in order
// and over as many buckets, the reading a collector new to the lists
// takes, and the reading before it stays as it was. Each step's lists are
// read three times, their counters moving, so that the two maps the
// record holds in turn meet them.
TEST_F(ZelCollectorTest, ReusedReadingMatchesAFreshCollectorAsTheListsChange) {
  std::vector<uint32_t> main = {0, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110};
  std::map<uint32_t, std::vector<uint32_t>> resellers = {{12, {104, 106, 108}}, {13, {101, 102}}};
  bool list_parses = true;
  bool list_present = true;
  panel_->answer = std::vector<std::string>{"res12"};
  auto drop = [](std::vector<uint32_t>& ids, uint32_t id) { std::erase(ids, id); };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"first lists", [] {}},
      {"a row in the middle gone", [&] { drop(main, 105); }},
      {"a new row at the end", [&] { main.push_back(120); }},
      {"a new row at the front", [&] { main.insert(main.begin(), 99); }},
      {"two rows swapped", [&] { std::swap(main[2], main[7]); }},
      {"an id twice in the main list, the later row winning", [&] { main.push_back(103); }},
      {"the last two rows gone, the later row of that id among them", [&] { main.resize(main.size() - 2); }},
      {"a reseller row only in its list", [&] { resellers[12].push_back(900); }},
      {"a reseller row moved to another list", [&] {
         drop(resellers[12], 106);
         resellers[13].push_back(106);
       }},
      {"main list ids listed again in a reseller list (more rows, the same entries)", [&] {
         const std::vector<uint32_t> members = resellers[12];
         for (int k = 0; k < 4; ++k)
           for (uint32_t id : members)
             if (std::find(main.begin(), main.end(), id) != main.end()) resellers[12].push_back(id);
       }},
      {"the last row gone as a listed id is listed once more (as many rows, one entry fewer)", [&] {
         main.pop_back();
         resellers[13].push_back(resellers[13].front());
       }},
      {"every main list row listed by a third reseller too", [&] { resellers[14] = main; }},
      {"reseller lists absent", [&] { resellers.clear(); }},
      {"reseller lists back", [&] { resellers = {{12, {104, 900}}, {13, {101, 110}}}; }},
      {"reseller 13's aggregate row admitted", [&] { panel_->answer = std::vector<std::string>{"res12", "res13"}; }},
      // The collector's map of two readings ago lies in the record, where
      // any plugin can reach it; a changed one only lends its nodes.
      {"an entry of the reading before last replaced by another hand", [&] {
         data_.old_stats.erase(data_.old_stats.begin());
         data_.old_stats[5555] = ProcZelEntry{};
       }},
      {"the reading before last replaced by a copy over as many buckets", [&] {
         ProcZelMap copy(data_.old_stats.bucket_count());
         copy.insert(data_.old_stats.begin(), data_.old_stats.end());
         data_.old_stats = std::move(copy);
       }},
      {"the main list does not parse", [&] { list_parses = false; }},
      {"the main list parses again", [&] { list_parses = true; }},
      {"the main list absent", [&] { list_present = false; }},
      {"the main list back", [&] { list_present = true; }},
  };
  int tick = 0;
  for (const Step& step : steps) {
    step.change();
    for (int again = 0; again < 3; ++again, ++tick) {
      SCOPED_TRACE(std::string(step.what) + ", reading " + std::to_string(again + 1));
      fs::remove_all(root_ / "resellers");
      for (const auto& [reseller, members] : resellers) {
        std::string list = "10:ZEL\n";
        for (uint32_t id : members) list += v10_row(reseller, id, tick + 1000);
        write("resellers/zep" + std::to_string(reseller) + "/list", list + v10_row(reseller, 4294967295u, tick));
      }
      std::string list = "10:ZEL\n";
      for (size_t at = 0; at < main.size(); ++at) list += v10_row(0, main[at], tick * 100 + static_cast<int>(at));
      fs::remove(root_ / "list");
      if (list_present) write("list", list_parses ? list : "");
      clock_.advance(std::chrono::seconds(1));

      ZelData fresh;
      const bool fresh_ok = make_collector()->execute(fresh).ok();
      const OrderedReading before(data_.stats.begin(), data_.stats.end());
      ASSERT_EQ(collector_->execute(data_).ok(), fresh_ok);
      if (!fresh_ok) {
        EXPECT_EQ(OrderedReading(data_.stats.begin(), data_.stats.end()), before);
        continue;
      }
      EXPECT_EQ(OrderedReading(data_.stats.begin(), data_.stats.end()),
                OrderedReading(fresh.stats.begin(), fresh.stats.end()));
      EXPECT_EQ(data_.stats.bucket_count(), fresh.stats.bucket_count());
      EXPECT_EQ(OrderedReading(data_.old_stats.begin(), data_.old_stats.end()), before);
      EXPECT_EQ(data_.reseller_stats, fresh.reseller_stats);
    }
  }
}

TEST_F(ZelCollectorTest, AbsentListGivesEmptyReadingAndEmptyListFails) {
  testing::LogCapture cap;
  ASSERT_TRUE(collector_->execute(data_).ok());
  EXPECT_TRUE(cap.contains("ZelCollector: /proc/zel/list not present (ZEL not available); skipping tick"));
  EXPECT_TRUE(data_.stats.empty());
  EXPECT_EQ(data_.timestamp, 1700000000);

  write("list", "10:ZEL\n" + v10_row(0, 500));
  ASSERT_TRUE(collector_->execute(data_).ok());
  const ZelData before = data_;
  write("list", "");
  clock_.advance(std::chrono::seconds(5));
  auto st = collector_->execute(data_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "Parse error: Empty /proc/zel/list");
  EXPECT_EQ(data_.stats, before.stats);
  EXPECT_EQ(data_.timestamp, before.timestamp);

  // Bytes that are not UTF-8 are an I/O failure, not an absent list.
  write("list", "10:ZEL\n\xff\xfe\n");
  auto bad = collector_->execute(data_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace tessorim
