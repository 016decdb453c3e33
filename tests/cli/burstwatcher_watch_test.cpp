// The burst watcher's pieces in process: its settings, the normal-limits
// cache, the bursting set from a kernel list and the watch loop driven
// pass by pass through a fake clock, scripted counters and a recording
// limit setter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/burstwatcher/normal_limits_cache.hpp"
#include "cli/burstwatcher/watcher.hpp"
#include "cli/burstwatcher/watcher_config.hpp"
#include "core/bursting/burster_config.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim::burstwatcher {
namespace {

using testing::LogCapture;

std::vector<std::string> messages_at(const LogCapture& log, LogLevel level) {
  std::vector<std::string> out;
  for (const auto& r : log.records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

// Compares the whole text, at whatever level it was logged. The capture keeps growing while it
// lives, so a test that wants the lines of one step has to compare the count before and after it.
size_t count_message(const LogCapture& log, const std::string& message) {
  size_t n = 0;
  for (const auto& r : log.records()) n += r.message == message;
  return n;
}

// ---------------------------------------------------------------- settings

struct ConfigCase {
  const char* name;
  const char* key;
  const char* value;
  // These three fields describe the whole result, not just the key under test. A row about the
  // threshold still expects false and 15 for the other two, which shows that they stay at their
  // defaults.
  bool enabled;
  double threshold;
  size_t samples;
  // True for a sample count that parses but lies outside 1..3600. Text that does not parse falls
  // back to 15 silently, so abc and -5 have false here and 0 has true.
  bool warns;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class BurstwatcherConfigTable : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(BurstwatcherConfigTable, ReadsEachKeyWithItsOwnRule) {
  const ConfigCase& c = GetParam();
  LogCapture log;
  BurstWatcherConfig got = watcher_config_from(parse_cfg_text(std::string(c.key) + "=" + c.value + "\n"));
  EXPECT_EQ(got.bursting_enabled, c.enabled);
  // NaN compares unequal to itself, so the row expecting it needs isnan; infinity goes through the
  // ordinary branch.
  if (std::isnan(c.threshold)) {
    EXPECT_TRUE(std::isnan(got.bursting_critical_load_threshold));
  } else {
    EXPECT_EQ(got.bursting_critical_load_threshold, c.threshold);
  }
  EXPECT_EQ(got.bursting_critical_load_samples_num, c.samples);
  const auto warnings = messages_at(log, LogLevel::Warn);
  if (c.warns) {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "bursting_critical_load_samples_num " + std::string(c.value) +
                               " is outside 1..3600, using 15");
  } else {
    EXPECT_TRUE(warnings.empty()) << warnings[0];
  }
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The word true enables bursting in upper or mixed case; yes and 1 do not. A threshold takes what
// parses as a floating-point number, with no range check, so 1.5 and -0.2 stay. A sample count is
// parsed first and ranged second: 18446744073709551615 fits 64 bits, fails 1..3600 and warns,
// while the longer run of nines does not fit and is dropped silently.
INSTANTIATE_TEST_SUITE_P(
    Keys, BurstwatcherConfigTable,
    ::testing::Values(
        ConfigCase{"EnabledUpper", "bursting_enabled", "TRUE", true, 0.05, 15, false},
        ConfigCase{"EnabledMixed", "bursting_enabled", "True", true, 0.05, 15, false},
        ConfigCase{"EnabledYes", "bursting_enabled", "yes", false, 0.05, 15, false},
        ConfigCase{"EnabledOne", "bursting_enabled", "1", false, 0.05, 15, false},
        ConfigCase{"EnabledEmpty", "bursting_enabled", "", false, 0.05, 15, false},
        ConfigCase{"ThresholdWord", "bursting_critical_load_threshold", "abc", false, 0.05, 15, false},
        ConfigCase{"ThresholdAbove1", "bursting_critical_load_threshold", "1.5", false, 1.5, 15, false},
        ConfigCase{"ThresholdNegative", "bursting_critical_load_threshold", "-2e-1", false, -0.2, 15, false},
        ConfigCase{"ThresholdNan", "bursting_critical_load_threshold", "NaN", false, kNan, 15, false},
        ConfigCase{"ThresholdInf", "bursting_critical_load_threshold", "Infinity", false, kInf, 15, false},
        ConfigCase{"SamplesPlus", "bursting_critical_load_samples_num", "+20", false, 0.05, 20, false},
        ConfigCase{"SamplesNegative", "bursting_critical_load_samples_num", "-5", false, 0.05, 15, false},
        ConfigCase{"SamplesEmpty", "bursting_critical_load_samples_num", "", false, 0.05, 15, false},
        ConfigCase{"SamplesWord", "bursting_critical_load_samples_num", "abc", false, 0.05, 15, false},
        ConfigCase{"SamplesTooLongForTheType", "bursting_critical_load_samples_num", "99999999999999999999999",
                   false, 0.05, 15, false},
        ConfigCase{"SamplesZero", "bursting_critical_load_samples_num", "0", false, 0.05, 15, true},
        ConfigCase{"SamplesHour", "bursting_critical_load_samples_num", "3600", false, 0.05, 3600, false},
        ConfigCase{"SamplesAboveHour", "bursting_critical_load_samples_num", "3601", false, 0.05, 15, true},
        ConfigCase{"SamplesHuge", "bursting_critical_load_samples_num", "18446744073709551615", false, 0.05, 15,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// The unparsable threshold comes before the sample count, so a reader that stopped at the first
// bad value would miss the 7. The last key sets none of the three fields checked here.
TEST(BurstwatcherConfig, KeysAreIndependentAndOthersIgnored) {
  LogCapture log;
  BurstWatcherConfig got = watcher_config_from(
      parse_cfg_text("bursting_enabled=true\nbursting_critical_load_threshold=oops\n"
                     "bursting_critical_load_samples_num=7\nbursting_idle_time_threshold=0.9\n"));
  EXPECT_TRUE(got.bursting_enabled);
  EXPECT_EQ(got.bursting_critical_load_threshold, 0.05);
  EXPECT_EQ(got.bursting_critical_load_samples_num, 7u);
}

// ---------------------------------------------------------------- cache

class BurstwatcherCacheFile : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, hence a mutable string. path_ names a file that
  // does not exist until a test calls write, which the missing-file check relies on. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessorim-bw-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "effective-normal-limits";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Truncates, so a later document replaces the earlier one whole. The stream is a temporary
  // closed at the end of the statement, which puts the bytes in the file before the next load
  // opens it.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

struct CacheCase {
  const char* name;
  const char* text;
  bool accepted;
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

// Takes its parameter through WithParamInterface because the file fixture already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class BurstwatcherCacheDocuments : public BurstwatcherCacheFile, public ::testing::WithParamInterface<CacheCase> {};

// Each document is offered over a cache that already holds container 7:
// an accepted one replaces it, a rejected one leaves it.
TEST_P(BurstwatcherCacheDocuments, AcceptsOrRejectsTheWholeFile) {
  const CacheCase& c = GetParam();
  NormalLimitsCache cache;
  // A marker with cpu 1 and io 2. None of the documents below has a key 7, so its absence
  // afterwards means that the cache was replaced and not merged.
  cache["7"] = ZelLimits{1, 2, 0, 0, 0, 0, 0, 0};
  write(c.text);
  LogCapture log;
  load_effective_normal_limits(cache, path_);
  const auto warnings = messages_at(log, LogLevel::Warn);
  if (c.accepted) {
    EXPECT_TRUE(warnings.empty()) << warnings[0];
    EXPECT_EQ(cache.count("7"), 0u);
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failed to parse effective normal limits from " + path_.string() + ": ", 0), 0u)
        << warnings[0];
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.at("7").io, 2);
  }
  // The closing line is logged on both outcomes and gives the size of the cache now in force: 1
  // after a rejected document, 0 after the empty object.
  EXPECT_EQ(count_message(log, "Loaded effective normal limits for " + std::to_string(cache.size()) + " zels"), 1u);
}

// A record is an object with at least cpu and io, or an array of positional values: 3 items pass,
// 1 and 9 do not. Values must be written as signed 64-bit integers, so 1e3 is rejected though it
// equals 1000, and 9223372036854775808 is one too large. Unknown members are skipped whatever they
// hold, but a known field given twice is an error. Keys are taken as text, numeric or not.
INSTANTIATE_TEST_SUITE_P(
    Documents, BurstwatcherCacheDocuments,
    ::testing::Values(CacheCase{"EmptyObject", "{}", true},
                      CacheCase{"OnlyRequired", R"({"1000":{"cpu":100,"io":1024}})", true},
                      CacheCase{"OtherMembersSkipped",
                                R"({"1000":{"cpu":1,"io":2,"x":3,"note":"t","deep":{"a":[1,{}]}}})", true},
                      CacheCase{"ArrayRecord", R"({"1000":[100,1024,2]})", true},
                      CacheCase{"NegativeValue", R"({"1000":{"cpu":-1,"io":2}})", true},
                      CacheCase{"KeyNoNumber", R"({"":{"cpu":1,"io":2},"abc":[1,2]})", true},
                      CacheCase{"MissingIo", R"({"1000":{"cpu":100}})", false},
                      CacheCase{"ShortArray", R"({"1000":[100]})", false},
                      CacheCase{"LongArray", R"({"1000":[1,2,3,4,5,6,7,8,9]})", false},
                      CacheCase{"Fraction", R"({"1000":{"cpu":1.5,"io":2}})", false},
                      CacheCase{"Exponent", R"({"1000":{"cpu":1e3,"io":2}})", false},
                      CacheCase{"Text", R"({"1000":{"cpu":"100","io":2}})", false},
                      CacheCase{"Null", R"({"1000":{"cpu":null,"io":2}})", false},
                      CacheCase{"AboveInt64", R"({"1000":{"cpu":9223372036854775808,"io":2}})", false},
                      CacheCase{"FieldTwice", R"({"1000":{"cpu":1,"io":2,"cpu":3}})", false},
                      CacheCase{"ScalarRecord", R"({"1000":5})", false},
                      CacheCase{"NotAnObject", R"([{"cpu":1,"io":2}])", false},
                      CacheCase{"ByteOrderMark", "\xEF\xBB\xBF{}", false},
                      CacheCase{"Comment", "{} // none", false},
                      CacheCase{"TrailingComma", R"({"1000":{"cpu":1,"io":2},})", false},
                      CacheCase{"HalfWritten", R"({"1000":{"cpu":1,"io")", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BurstwatcherCacheFile, KeepsKeyTextsAndTheLaterOfTwoEqualKeys) {
  // Four records make three keys. The raw literal leaves the u0030 escape to the JSON parser,
  // which decodes it to the digit 0, so the last key becomes 1001. 01000 stays apart from 1000
  // because keys are compared as text.
  write(R"({"1000":[1,2],"01000":[3,4],"1000":{"cpu":5,"io":6,"pmem":7},"10\u00301":[8,9]})");
  NormalLimitsCache cache;
  load_effective_normal_limits(cache, path_);
  ASSERT_EQ(cache.size(), 3u);
  // pmem is the sixth of the eight fields, and members that a record leaves out are 0. An array
  // fills the fields from the front, so [8,9] gives cpu 8, io 9 and six zeros.
  EXPECT_EQ(cache.at("1000"), (ZelLimits{5, 6, 0, 0, 0, 7, 0, 0}));
  EXPECT_EQ(cache.at("01000").cpu, 3);
  EXPECT_EQ(cache.at("1001"), (ZelLimits{8, 9, 0, 0, 0, 0, 0, 0}));
}

TEST_F(BurstwatcherCacheFile, GoodReadReplacesBadReadKeeps) {
  NormalLimitsCache cache;
  LogCapture log;
  // No file yet: the read warning, and the cache stays empty.
  load_effective_normal_limits(cache, path_);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(messages_at(log, LogLevel::Warn).at(0), "Can't load cached effective normal limits from file " +
                                                         path_.string() +
                                                         ": No such file or directory (os error 2)");
  EXPECT_EQ(count_message(log, "Loaded effective normal limits for 0 zels"), 1u);

  write(R"({"1000":{"cpu":100,"io":1024},"1001":{"cpu":200,"io":1024}})");
  load_effective_normal_limits(cache, path_);
  EXPECT_EQ(cache.size(), 2u);

  write(R"({"1000":{"cpu":100}})");
  load_effective_normal_limits(cache, path_);
  EXPECT_EQ(cache.size(), 2u) << "a record without io rejects the file; the first file still applies";

  // An ordinary literal is needed to get the single byte 0xFF into the text; a raw one would keep
  // the escape as four characters. Apart from that byte, which cannot occur in UTF-8, the document
  // is well formed.
  write("{\"1000\":{\"cpu\":1,\"io\":2,\"n\":\"\xff\"}}");
  load_effective_normal_limits(cache, path_);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(messages_at(log, LogLevel::Warn).back(), "Can't load cached effective normal limits from file " +
                                                          path_.string() + ": stream did not contain valid UTF-8")
      << "bytes that are not UTF-8 are a read failure, not a parse failure";

  write(R"({"1001":{"cpu":300,"io":1024}})");
  load_effective_normal_limits(cache, path_);
  ASSERT_EQ(cache.size(), 1u) << "a good file without container 1000 drops it";
  EXPECT_EQ(cache.at("1001").cpu, 300);
  // Three loads ended with two entries: the first good file, then the record without io and the
  // bytes that are not UTF-8, which both left the cache as it was.
  EXPECT_EQ(count_message(log, "Loaded effective normal limits for 2 zels"), 3u);
}

// ---------------------------------------------------------------- bursting set

// A version-10 container line: reseller, id, CPU limit, then the other 21
// columns.
std::string v10_row(const std::string& reseller, const std::string& id, const std::string& cpu) {
  // With 10, 1005 and 250 this gives 10,1005,250 and 21 ones, 24 columns in all. The values are
  // text so that a case can also put abc or a dash in a column.
  std::string row = reseller + "," + id + "," + cpu;
  for (int i = 0; i < 21; ++i) row += ",1";
  return row + "\n";
}

NormalLimitsCache cache_of(std::initializer_list<std::pair<const char*, ZelLimits>> entries) {
  NormalLimitsCache c;
  for (const auto& [k, v] : entries) c[k] = v;
  return c;
}

ListReader list_of(std::string text) {
  // The closure owns the text and returns a copy per call, so the watch loop can read the same
  // list pass after pass.
  return [text = std::move(text)]() -> Result<std::string, IoError> { return text; };
}

struct SetCase {
  const char* name;
  std::string list;
  std::vector<uint32_t> bursting;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class BurstwatcherSet : public ::testing::TestWithParam<SetCase> {};

// The cache every case is looked up in.
const NormalLimitsCache& set_cache() {
  // Built once and shared, as the cases only read it. Several entries are there to be passed over:
  // 01007 differs as text from container 1007, 1008 has a pmem of -1, and 0 and 4294967295 are
  // aggregate rows. 1009 has cpu 0, the value that an unreadable CPU limit counts as.
  static const NormalLimitsCache c = cache_of({{"1005", {100, 1024, 0, 0, 0, 0, 0, 0}},
                                               {"1006", {250, 1024, 0, 0, 0, 0, 0, 0}},
                                               {"01007", {100, 1024, 0, 0, 0, 0, 0, 0}},
                                               {"1008", {100, 1024, 0, 0, 0, -1, 0, 0}},
                                               {"0", {1, 1, 0, 0, 0, 0, 0, 0}},
                                               {"4294967295", {1, 1, 0, 0, 0, 0, 0, 0}},
                                               {"1009", {0, 1024, 0, 0, 0, 0, 0, 0}}});
  return c;
}

TEST_P(BurstwatcherSet, ComparesTheListCpuLimitWithTheCachedCpu) {
  const SetCase& c = GetParam();
  LogCapture log;
  // Bursting means that the list's CPU limit differs from the cached cpu, not that it is higher:
  // container 1006 with 1 against a cached 250 is in the set.
  EXPECT_EQ(find_bursting_zels(set_cache(), list_of(c.list)), c.bursting);
  EXPECT_EQ(count_message(log, "Current bursting zels: " + format_zel_set(c.bursting)), 1u);
}

// In the case of unreadable CPU limits, abc counts as 0, which differs from the 100 cached for
// 1005, so that one is bursting; the dash also counts as 0 and equals the 0 cached for 1009, so
// that one is not. In the version 8 list the id is the first column, while in version 10 it is the
// second; the CPU limit is third in both.
INSTANTIATE_TEST_SUITE_P(
    Lists, BurstwatcherSet,
    ::testing::Values(
        // Version 10 has no header line: the first container counts.
        SetCase{"FirstContainerOfTheList", "10:k\n" + v10_row("10", "1005", "250"), {1005}},
        SetCase{"EqualCpuIsNotBursting", "10:k\n" + v10_row("10", "1006", "250"), {}},
        SetCase{"BlankSeparatedFields",
                "10:k\n10,1005 250 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n", {1005}},
        SetCase{"NoCacheEntry", "10:k\n" + v10_row("10", "2000", "5"), {}},
        SetCase{"KeyWithLeadingZeroNeverMatches", "10:k\n" + v10_row("0", "1007", "5"), {}},
        SetCase{"NegativeNormalLimitsLeftAsTheyAre", "10:k\n" + v10_row("10", "1008", "5"), {}},
        SetCase{"AggregateRowsSkipped",
                "10:k\n" + v10_row("0", "0", "5") + v10_row("10", "4294967295", "5"), {}},
        SetCase{"IdThatIsNoNumberSkipped", "10:k\n" + v10_row("10", "abc", "5"), {}},
        SetCase{"CpuThatIsNoNumberCountsAsZero",
                "10:k\n" + v10_row("10", "1005", "abc") + v10_row("10", "1009", "-"), {1005}},
        SetCase{"EachIdOnceInOrder",
                "10:k\n" + v10_row("10", "1006", "1") + v10_row("0", "1005", "1") + v10_row("10", "1005", "1"),
                {1005, 1006}},
        SetCase{"OlderLayoutHasAHeaderLine",
                "8:k\nid cpu ...\n1005 0 250 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", {1005}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BurstwatcherSet, UnreadableListWarnsAndGivesNone) {
  LogCapture log;
  auto missing = []() -> Result<std::string, IoError> { return IoError::from_errno(ENOENT); };
  EXPECT_TRUE(find_bursting_zels(set_cache(), missing).empty());
  EXPECT_EQ(messages_at(log, LogLevel::Warn),
            std::vector<std::string>{"Failed to read /proc/zel/list: No such file or directory (os error 2)"});
  // The set is not reported at all here, so a failed read can be told from a list with nothing
  // bursting, which logs an empty set.
  EXPECT_TRUE(messages_at(log, LogLevel::Debug).empty());
}

// ---------------------------------------------------------------- watch loop

// Counters of /proc/stat: each sample adds 100 ticks, idle or busy as
// scripted (calm when nothing is scripted).
class ScriptedStats : public StatSource {
 public:
  // The watcher owns this source, so the script and the sample count live in the fixture and are
  // reached by pointer. A test can then fill busy_ after the watcher is made and read samples_ at
  // the end.
  explicit ScriptedStats(std::deque<bool>* busy, size_t* samples) : busy_(busy), samples_(samples) {}
  CpuTimes sample() override {
    ++*samples_;
    bool busy = false;
    if (!busy_->empty()) {
      busy = busy_->front();
      busy_->pop_front();
    }
    (busy ? now_[0] : now_[kIdleIndex]) += 100;
    return now_;
  }

 private:
  std::deque<bool>* busy_;
  size_t* samples_;
  // Starts at zero and accumulates. The first sample already stands for a full 100 ticks against
  // zero, so a busy first pass has a load of 1.00 and a calm one 0.00.
  CpuTimes now_{};
};

class BurstwatcherLoop : public BurstwatcherCacheFile {
 protected:
  BurstWatcher make(bool enabled, std::string list) { return make(enabled, list_of(std::move(list))); }
  BurstWatcher make(bool enabled, ListReader list) {
    BurstWatcherConfig cfg;
    cfg.bursting_enabled = enabled;
    cfg.bursting_critical_load_samples_num = 1;  // every pass judged on its own sample
    // A scripted sample gives a load of 0.00 or 1.00, so 0.5 lies clear of both.
    cfg.bursting_critical_load_threshold = 0.5;
    WatcherSeams seams;
    seams.clock = &clock_;
    seams.read_list = std::move(list);
    // Records the call before it decides, so the refused container 1006 shows up in restored_ as
    // well. The captured this stays valid because the watcher is a local of the test body and goes
    // before the fixture.
    seams.restore = [this](uint32_t id, const ZelLimits& l) -> Result<void, std::string> {
      restored_.emplace_back(id, l);
      if (id == 1006) return std::string("zel_setup failed for ZEL 1006: error code -22");
      return {};
    };
    seams.normal_limits_path = path_;
    return BurstWatcher(cfg, std::make_unique<ScriptedStats>(&busy_, &samples_), std::move(seams));
  }

  testing::FakeClock clock_;
  std::deque<bool> busy_;
  size_t samples_ = 0;
  std::vector<std::pair<uint32_t, ZelLimits>> restored_;
};

TEST_F(BurstwatcherLoop, DisabledOnlySleeps) {
  write(R"({"1005":{"cpu":100,"io":1}})");
  BurstWatcher w = make(false, "10:k\n" + v10_row("10", "1005", "250"));
  LogCapture log;
  for (int i = 0; i < 20; ++i) w.run_pass();
  // A disabled pass is one sleep of a second on the fake clock. The list and the file would show
  // 1005 bursting, 250 against 100, yet no sample is taken and the pass counter stays at 0.
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::nanoseconds>(20, std::chrono::seconds(1)));
  EXPECT_EQ(samples_, 0u);
  EXPECT_EQ(w.pass_counter(), 0u);
  EXPECT_TRUE(log.records().empty());
  EXPECT_TRUE(restored_.empty());
}

TEST_F(BurstwatcherLoop, CalmPassesRefreshEveryFifteenthAndCriticalOnesDoNotShiftIt) {
  write("{}");
  BurstWatcher w = make(true, "10:k\n");
  // Pass 5 (counting from 1) is critical.
  busy_ = {false, false, false, false, true};
  LogCapture log;
  std::vector<int> refreshed;
  // The script holds five samples. Once it is empty the source reports idle time, so passes 6 to
  // 46 are calm without being listed.
  for (int pass = 1; pass <= 46; ++pass) {
    const size_t before = count_message(log, "Loaded effective normal limits for 0 zels");
    w.run_pass();
    if (count_message(log, "Loaded effective normal limits for 0 zels") > before) refreshed.push_back(pass);
  }
  // Calm passes refresh on 1, 16, 31 and 46, fifteen apart. Pass 5 refreshes because it is
  // critical, and the next periodic refresh is still 16 and not 20.
  EXPECT_EQ(refreshed, (std::vector<int>{1, 5, 16, 31, 46}));
  EXPECT_EQ(count_message(log, "Current server load: 1.00"), 1u);
  EXPECT_EQ(count_message(log, "Current server load: 0.00"), 45u);
  // Logged for the critical pass although the list names no container: the line closes the pass
  // and does not mean that a limit was restored.
  EXPECT_EQ(count_message(log, "Disabled bursting server-wide"), 1u);
  EXPECT_EQ(samples_, 46u);
}

TEST_F(BurstwatcherLoop, CriticalPassRestoresEveryBurstingContainerDespiteARefusal) {
  // 1010 has the same cpu as in the list, 250, which keeps it out of the restores. The pmem of
  // 5000000000 needs more than 32 bits, so a narrowed value would fail the comparison.
  write(R"({"1005":{"cpu":100,"io":1024,"pmem":5000000000},"1006":{"cpu":100,"io":1},)"
        R"("1007":[100,2,3,4,5,6,7,8],"1010":{"cpu":250,"io":1}})");
  BurstWatcher w = make(true, "10:k\n" + v10_row("10", "1007", "300") + v10_row("10", "1006", "300") +
                                  v10_row("10", "1005", "250") + v10_row("10", "1010", "250"));
  busy_ = {true};
  LogCapture log;
  w.run_pass();
  ASSERT_EQ(restored_.size(), 3u);
  // The list runs 1007, 1006, 1005, but the restores follow the ascending order of the set.
  EXPECT_EQ(restored_[0].first, 1005u);
  EXPECT_EQ(restored_[0].second, (ZelLimits{100, 1024, 0, 0, 0, 5000000000, 0, 0}));
  EXPECT_EQ(restored_[1].first, 1006u);
  // 1007 comes after the refused 1006, so a refusal is warned about and the loop goes on.
  EXPECT_EQ(restored_[2].first, 1007u);
  EXPECT_EQ(restored_[2].second, (ZelLimits{100, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(messages_at(log, LogLevel::Warn),
            std::vector<std::string>{"Failed to set limits for ZEL 1006: zel_setup failed for ZEL 1006: error code -22"});
  const auto debug = messages_at(log, LogLevel::Debug);
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug.back(), "Disabled bursting server-wide");
  EXPECT_EQ(count_message(log, "Current bursting zels: {1005, 1006, 1007}"), 1u);
  EXPECT_EQ(count_message(log, "Disabling bursting for ZEL 1006"), 1u);
}

TEST_F(BurstwatcherLoop, UnreadableListEndsTheCriticalPassWithNothingSet) {
  write(R"({"1005":{"cpu":100,"io":1}})");
  BurstWatcher w = make(true, [] { return Result<std::string, IoError>(IoError::from_errno(EACCES)); });
  busy_ = {true};
  LogCapture log;
  w.run_pass();
  EXPECT_TRUE(restored_.empty());
  EXPECT_EQ(messages_at(log, LogLevel::Warn),
            std::vector<std::string>{"Failed to read /proc/zel/list: Permission denied (os error 13)"});
  EXPECT_EQ(messages_at(log, LogLevel::Debug).back(), "Disabled bursting server-wide");
  EXPECT_EQ(count_message(log, "Current bursting zels: {}"), 0u);
}

}  // namespace
}  // namespace tessorim::burstwatcher
