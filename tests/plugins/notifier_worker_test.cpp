// The notifier as the daemon runs it: the tick only hands the run its
// time, a run still going is not started again, a run stalled on mail is
// abandoned at shutdown within the bound with its state files whole, and
// the run shares the database pool with the tick's own work.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "core/host_paths.hpp"
#include "core/text_file.hpp"
#include "tests/plugins/notifier_run_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::SmtpPeer;

const bool kSigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

const std::map<std::string, std::string> kAdminCpu = {
    {"notify_admin", "Y"}, {"notify_cpu", "Y"}, {"email_admin", "ops@example.com"}};
constexpr const char* kBusy = "StatsNotifier: previous run still in progress; not starting another";
constexpr const char* kAbandoned = "StatsNotifier: run still in progress at shutdown; abandoned";

size_t count_of(const LogCapture& logs, const std::string& message) {
  size_t n = 0;
  for (const auto& r : logs.records()) n += r.message == message ? 1 : 0;
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class NotifierWorkerRun : public testing::NotifierRunFixture {
 protected:
  void SetUp() override {
    NotifierRunFixture::SetUp();
    panel_->sys_users = {testing::panel_user(1001, "alice", "", "alice.example")};
  }
  ZelData tick() {
    ZelData data;
    data.timestamp = clock_.unix_now();
    return data;
  }
};

// The peer never answers and sendmail never exits: inline, this run would
// hold the tick for the SMTP time-out and then the sendmail limit (10 s
// each here, 60 s each on a host).
TEST_P(NotifierWorkerRun, StalledMailLeavesTheTickAndIsAbandonedAtStop) {
  fault(1001, 5);
  install_sendmail("hang");
  SmtpPeer peer("stalling");
  ASSERT_TRUE(peer.running());
  LogCapture logs;
  std::map<std::string, std::string> hourly = kAdminCpu;
  hourly["notify_interval_admin"] = "3600";
  hourly["notify_interval_user"] = "3600";
  auto w = worker(hourly, peer.port(), std::chrono::milliseconds(300));
  const auto last = paths::host_path(paths::kNotifierLastTs);
  const auto stamps = paths::host_path(paths::kNotifierTimestamps);

  ZelData data = tick();
  const auto handed = std::chrono::steady_clock::now();
  ASSERT_TRUE(w->execute(data).ok());
  EXPECT_LT(seconds_since(handed), 5.0) << "the tick waited for the run";
  // The thread's start-up, not a time-out under test.
  for (int i = 0; i < 1000 && !w->run_going(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(w->run_going());
  // The run saves its files only at its end, after the stalled mail.
  EXPECT_FALSE(fs::exists(last));
  EXPECT_FALSE(fs::exists(stamps));
  for (int i = 0; i < 3; ++i) {
    advance(3600);
    data = tick();
    ASSERT_TRUE(w->execute(data).ok());
  }
  EXPECT_EQ(count_of(logs, kBusy), 1u);

  const auto stop = std::chrono::steady_clock::now();
  ASSERT_TRUE(w->shutdown().ok());
  EXPECT_LT(seconds_since(stop), 9.0) << "shutdown waited out the stalled exchange";
  ASSERT_TRUE(logs.contains(kAbandoned)) << [&] {
    std::string all;
    for (const auto& r : logs.records()) all += r.message + "\n";
    return all;
  }();
  EXPECT_FALSE(logs.contains("StatsNotifier: abandoned run did not end; left behind"));
  auto failed = logs.find("StatsNotifier: failed to send admin email");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(LogCapture::field(*failed, "error"), "\"" + std::string(kMailAbandoned) + "\"");

  // The abandoned run still wrote its files, whole: the administrator's
  // time of the one run that started, and a decodable map file.
  EXPECT_EQ(load_notification_timestamps().admin_last_sent, static_cast<double>(testing::kNotifierStart));
  auto json = read_utf8_file(stamps);
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE(decode_stored_timestamps(json.value()).has_value()) << json.value();
  // After shutdown the tick starts nothing.
  data = tick();
  ASSERT_TRUE(w->execute(data).ok());
  EXPECT_EQ(peer.messages().size(), 0u);
}

TEST_P(NotifierWorkerRun, NextRunStartsOnceTheLastHasEnded) {
  fault(1001, 5);
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  LogCapture logs;
  std::map<std::string, std::string> hourly = kAdminCpu;
  hourly["notify_interval_admin"] = "3600";
  hourly["notify_interval_user"] = "3600";
  auto w = worker(hourly, peer.port());
  for (int i = 0; i < 2; ++i) {
    ZelData data = tick();
    ASSERT_TRUE(w->execute(data).ok());
    w->wait_idle();
    EXPECT_EQ(peer.messages().size(), static_cast<size_t>(i + 1));
    advance(3600);
    fault(1001, 5);
  }
  EXPECT_EQ(load_notification_timestamps().admin_last_sent, static_cast<double>(testing::kNotifierStart + 3600))
      << "the second run did not reach its state files" << [&] {
    std::string all;
    for (const auto& r : logs.records()) all += r.message + "\n";
    return all;
  }();
  EXPECT_FALSE(logs.contains(kBusy));
  // Nothing going: shutdown neither waits nor warns.
  ASSERT_TRUE(w->shutdown().ok());
  EXPECT_FALSE(logs.contains(kAbandoned));
}

// While the run queries the history on its thread, the tick writes rows
// through the same pool, as the savers do.
TEST_P(NotifierWorkerRun, RunSharesThePoolWithTheTick) {
  panel_->sys_users.clear();
  for (int64_t uid = 1001; uid <= 1040; ++uid) {
    fault(uid, 3);
    panel_->sys_users.push_back(
        testing::panel_user(uid, "u" + std::to_string(uid), "u" + std::to_string(uid) + "@example.com",
                            "d" + std::to_string(uid) + ".example"));
  }
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  auto w = worker({{"notify_admin", "Y"}, {"notify_customer", "Y"}, {"notify_cpu", "Y"},
                   {"email_admin", "ops@example.com"}},
                  peer.port());
  ZelData data = tick();
  ASSERT_TRUE(w->execute(data).ok());
  for (int i = 0; i < 200; ++i) put_history_rows({history(5000 + i, clock_.unix_now() - 30, "other-server", 1)});
  w->wait_idle();
  EXPECT_EQ(peer.messages().size(), 41u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history WHERE server_id = 'other-server'"), 200);
}

INSTANTIATE_TEST_SUITE_P(AllBackends, NotifierWorkerRun,
                         ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql), testing::BackendName());

}  // namespace
}  // namespace tessorim
