// The monitoring metrics document, its atomic file replacement and the
// monitoring collector driven by scripted helper answers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cmath>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "plugins/collectors/qm_collector.hpp"
#include "plugins/collectors/qm_metrics_file.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string rather than failing the test, so a check
// that some text is absent also holds when the file is.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class QmFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side out of each
    // other's folder. Clearing it first matters because a process id can come round again after a
    // run that never reached TearDown.
    dir_ = fs::temp_directory_path() / ("collectors-qm-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "qm_zel.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, path_;
};

TEST_F(QmFileTest, EmptyDocumentIsSixteenBytesWithMode0600) {
  testing::LogCapture cap;
  // The leftover takes its mode from the umask, so the 0600 checked below has to come from the
  // writer and not from the file it found. Its text must not show up in the result either.
  std::ofstream(path_.string() + ".tmp") << "leftover";  // from a crash
  bool failed = false;
  ASSERT_TRUE(write_metrics_file(path_, qm_document_text({}), failed));
  EXPECT_EQ(slurp(path_), "{\"zel_stats\":[]}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 16);
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
  EXPECT_EQ(testing::LogCapture::field(*cap.find("QMCollector: wrote qm_zel.json"), "bytes"), "16");
}

TEST_F(QmFileTest, FailuresAreLoggedOncePerStretch) {
  testing::LogCapture cap;
  const fs::path missing = dir_ / "no-such-dir" / "qm_zel.json";
  // The flag belongs to the caller and carries the state from one call to the next. Three failures
  // log one line, the success on `path_` clears the flag, and the fourth failure logs again, which
  // makes the two lines counted below.
  bool failed = false;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(write_metrics_file(missing, "{}", failed));
  EXPECT_TRUE(failed);
  ASSERT_TRUE(write_metrics_file(path_, "{}", failed));
  EXPECT_FALSE(failed);
  EXPECT_FALSE(write_metrics_file(missing, "{}", failed));
  size_t lines = 0;
  for (const auto& r : cap.records())
    if (r.message == "QMCollector: failed to write temp file") ++lines;
  EXPECT_EQ(lines, 2u);
  // A rename onto a directory fails under its own message.
  fs::create_directories(dir_ / "blocked");
  // `failed` is still true from the last write, which would keep this failure quiet; a new flag
  // starts a new stretch, so the rename message is logged.
  bool fresh = false;
  EXPECT_FALSE(write_metrics_file(dir_ / "blocked", "{}", fresh));
  EXPECT_TRUE(cap.contains("QMCollector: failed to rename temp file"));
}

TEST(QmMetric, UsageAndLimitForms) {
  AggregatedZelUsage r;
  // CPU figures are divided by 100 and the usage rounded to two decimals: 2534.6 becomes 25.35 and
  // the limit 10000 becomes 100.0. The memory limit is multiplied by 4096, so 262144 gives
  // 1073741824.
  r.cpu = 2534.6;
  r.cpu_limit = 10000;
  r.lmemphy = 262144;
  r.mep = 1.5;
  QmMetric m;
  m.zel_id = 501;
  m.username = "alice";
  m.domain = "alice.example";
  add_usage_objects(m, r);
  const std::string text = qm_document_text({m});
  EXPECT_NE(text.find("\"cpu\":{\"a\":25.35,\"f\":0,\"l\":100.0}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"pmem\":{\"a\":0,\"f\":0,\"l\":1073741824}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ep\":{\"a\":1.5,\"f\":0,\"l\":0}"), std::string::npos) << text;
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // check: `cpu` must be the first key of the entry. The next check pins the end of the document
  // in the same way.
  EXPECT_EQ(text.rfind("{\"zel_stats\":[{\"cpu\":", 0), 0u);
  EXPECT_NE(text.find(",\"username\":\"alice\",\"zel_id\":501}]}"), std::string::npos) << text;

  ProcZelEntry e;
  e.cpu_limit = 25;
  e.io_limit = 1024;
  QmMetric limits;
  // The factor for (7, 4) scales by 4, taking 25 to 100.0, and the I/O limit is multiplied by
  // 1024. Only limits are filled in here, so the usage member `a` stays unset instead of reading
  // as zero.
  add_limit_objects(limits, e, qm_cpu_factor(7, 4));
  EXPECT_EQ(limits.cpu->l, QmNumber::real(100.0));
  EXPECT_FALSE(limits.cpu->a.has_value());
  EXPECT_EQ(limits.io->l, QmNumber::integer(1048576));

  QmMetric nan_ep;
  AggregatedZelUsage odd;
  // JSON has no way to write NaN, so the document must carry null there to stay parseable.
  odd.mep = std::nan("");
  add_usage_objects(nan_ep, odd);
  EXPECT_NE(qm_document_text({nan_ep}).find("\"ep\":{\"a\":null"), std::string::npos);
}

TEST(QmMetric, MysqlObjects) {
  QmMetric m;
  // CPU is rounded to one decimal, 12.345 to 12.3. The two I/O rates are added and multiplied by
  // 1048576: (0.5 + 0.25) * 1048576 = 786432. Passing no limits gives a limit of 0, not a missing
  // one.
  add_mysql_usage_objects(m, DbVexEntry{"alice", 12.345, 0.5, 0.25}, nullptr);
  EXPECT_EQ(m.mysql_cpu->a, QmNumber::real(12.3));
  EXPECT_EQ(m.mysql_cpu->l, QmNumber::integer(0));
  EXPECT_EQ(m.mysql_io->a, QmNumber::integer(786432));
  EXPECT_FALSE(m.mysql_io->f.has_value());

  QmMetric only_cpu;
  VexLimits v;
  // A CPU limit set on its own adds no `mysql_cpu` object. Once `io` is set as well, its 2 comes
  // out as 2048, a factor of 1024.
  v.cpu = 50;
  add_mysql_limit_objects(only_cpu, v);
  EXPECT_FALSE(only_cpu.mysql_cpu.has_value());
  v.io = 2;
  add_mysql_limit_objects(only_cpu, v);
  EXPECT_EQ(only_cpu.mysql_io->l, QmNumber::integer(2048));
}

// The scripted sources capture `this` and read the members when they are called, so a test can
// change an answer between two runs of the same collector.
class QmCollectorTest : public QmFileTest {
 protected:
  void SetUp() override {
    // The base must run first: it sets `path_`, which is copied into the sources below.
    QmFileTest::SetUp();
    QmSources s;
    s.qm_status = [this]() -> HelperResult<QmStatus> { ++status_calls_; return status_; };
    s.vex_limits = [this](const std::vector<std::string>&) -> HelperResult<VexLimitsByUser> { return vex_; };
    s.domains = [this](const std::vector<std::string>& users) -> HelperResult<UserDomains> {
      asked_.push_back(users);
      return domains_;
    };
    s.username_for_uid = [](uint32_t uid) -> std::optional<std::string> {
      switch (uid) {
        case 501: return "alice";
        case 502: return "bob";
        case 503: return "carol";
        case 504: return "alice";
        default: return std::nullopt;
      }
    };
    s.clock = &clock_;
    s.metrics_path = path_;
    qm_ = std::make_unique<QMCollector>(std::move(s));
    // These six ids exercise the name lookup: 501 and 504 are both alice, 502 is bob, 503 is
    // carol, while 0 and 999 have no username. That leaves three distinct names to ask about.
    for (uint32_t id : {0u, 501u, 502u, 503u, 504u, 999u}) data_.stats[id] = ProcZelEntry{id};
    AggregatedZelUsage r;
    r.id = 501;
    data_.zel_usage[501] = r;
    data_.zel_usage_ready = true;
    data_.ZEL_VERSION = 10;
  }
  HelperResult<QmStatus> status_ = QmStatus{false, true, std::nullopt};
  HelperResult<VexLimitsByUser> vex_ = VexLimitsByUser{};
  HelperResult<UserDomains> domains_ = UserDomains{};
  std::vector<std::vector<std::string>> asked_;
  int status_calls_ = 0;
  testing::FakeClock clock_{1'700'000'000};
  // The collector is given a pointer to `clock_` and callbacks into this fixture. Declared after
  // them, it is destroyed before them.
  std::unique_ptr<QMCollector> qm_;
  ZelData data_;
};

TEST_F(QmCollectorTest, DomainAnswersDecideWhoGetsAnEntry) {
  // Three outcomes are told apart: alice has a domain and gets entries, bob is answered as having
  // none and gets no entry, and carol is missing from the answer, which counts as unanswered.
  domains_ = UserDomains{{"alice", "alice.example"}, {"bob", std::nullopt}};
  // Of alice's two rows the document shows 2.0, neither the first row's value nor the sum. The run
  // also empties this list, as checked below.
  data_.dbvex_data = {{"alice", 1.0, 0, 0}, {"alice", 2.0, 0, 0}};
  testing::LogCapture cap;
  ASSERT_TRUE(qm_->execute(data_).ok());
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].size(), 3u);  // alice asked once though two containers carry it
  auto warn = cap.find(
      "QMCollector: panel gave no answer for these usernames; retrying next period (run `tessorim-cpapi-helper "
      "domains <user>` for the reason)");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*warn, "users"), "1");
  EXPECT_EQ(testing::LogCapture::field(*warn, "example"), "\"carol\"");
  const std::string text = slurp(path_);
  EXPECT_NE(text.find("\"zel_id\":501"), std::string::npos);
  EXPECT_NE(text.find("\"zel_id\":504"), std::string::npos);
  EXPECT_EQ(text.find("\"zel_id\":502"), std::string::npos);
  EXPECT_NE(text.find("\"mysql_cpu\":{\"a\":2.0,\"l\":0}"), std::string::npos) << text;
  EXPECT_TRUE(data_.dbvex_data.empty());

  // Next period only carol is asked again.
  ASSERT_TRUE(qm_->execute(data_).ok());
  ASSERT_EQ(asked_.size(), 2u);
  // Bob's answer is remembered although it held no domain, so only a name without any answer is
  // asked again.
  EXPECT_EQ(asked_[1], std::vector<std::string>{"carol"});
}

TEST_F(QmCollectorTest, DisabledServiceIsLoggedOncePerStretch) {
  testing::LogCapture cap;
  status_ = QmStatus{false, false, std::nullopt};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(qm_->execute(data_).ok());
  EXPECT_FALSE(fs::exists(path_));
  status_ = QmStatus{false, true, std::nullopt};
  ASSERT_TRUE(qm_->execute(data_).ok());
  EXPECT_TRUE(fs::exists(path_));
  size_t disabled = 0, detected = 0;
  for (const auto& r : cap.records()) {
    // Each comparison adds 0 or 1, so the sums count the records with exactly that message.
    disabled += r.message == "QMCollector: Marrowsight isn't enabled. Plugin won't collect data";
    detected += r.message == "QMCollector: Marrowsight detected! Will gather limits statistics";
  }
  EXPECT_EQ(disabled, 1u);
  EXPECT_EQ(detected, 1u);

  // Not the closing tick: nothing is asked.
  data_.zel_usage_ready = false;
  const int calls = status_calls_;
  // With the reading not ready, the run still succeeds but returns before the status helper is
  // called, which the unchanged call count shows.
  ASSERT_TRUE(qm_->execute(data_).ok());
  EXPECT_EQ(status_calls_, calls);
}

// The absent-vexator warning comes once in the daemon's life, and a
// failing status helper once per stretch of failures.
TEST_F(QmCollectorTest, RepeatedConditionsAreLoggedOnce) {
  domains_ = UserDomains{{"alice", "alice.example"}, {"bob", "bob.example"}, {"carol", "carol.example"}};
  VexLimits absent;
  absent.error = "vexator not installed";
  absent.absent = true;
  // Two users carry the absent mark in each of two runs, four sightings in all, and still just one
  // warning is expected.
  vex_ = VexLimitsByUser{{"alice", absent}, {"bob", absent}};
  testing::LogCapture cap;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(qm_->execute(data_).ok());
  // A failing status helper is logged but not passed on: `execute` keeps returning success.
  status_ = HelperError{"helper timed out"};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(qm_->execute(data_).ok());
  size_t absent_lines = 0, status_lines = 0;
  for (const auto& r : cap.records()) {
    absent_lines += r.message == "QMCollector: MySQL Vexator absent, vexator limits won't be collected";
    status_lines += r.message == "QMCollector: QM status check failed";
  }
  EXPECT_EQ(absent_lines, 1u);
  EXPECT_EQ(status_lines, 1u);
  EXPECT_EQ(slurp(path_).find("mysql_"), std::string::npos);
}

}  // namespace
}  // namespace tessorim
