// The notifier's steps that need system users: resellers and customers
// with homes, resolved from a user database of the test's own through
// nss_wrapper (the tests run again in a child of this binary).
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "core/host_paths.hpp"
#include "tests/plugins/notifier_run_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/nss_wrapper.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::mail_subject;
using testing::mail_text;
using testing::panel_user;
using testing::SmtpPeer;

// Runs during static initialisation, before any test; the constant exists for this side effect. A
// write to a connection the peer has closed then returns an error instead of killing the process.
const bool kSigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// leave the test body itself. In the parent process each of these tests is therefore skipped.
#define REQUIRE_NSS_CHILD() \
  if (!testing::nss_child()) GTEST_SKIP() << "runs only in the nss_wrapper child of NotifierUnderNssWrapper.AllPass"

class NotifierNss : public testing::NotifierRunFixture {
 protected:
  // The customer switches are absent, so tests with these settings expect mail to the reseller
  // alone.
  const std::map<std::string, std::string> kResellerCpu = {
      {"notify_reseller", "Y"}, {"notify_cpu", "Y"}, {"email_admin", "ops@example.com"}};
};

// Both customers have the same fault count, so the marker is the only reason for one mail instead
// of two.
TEST_P(NotifierNss, OptedOutCustomerIsSkipped) {
  REQUIRE_NSS_CHILD();
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  panel_->sys_users = {panel_user(1001, "optout", "o@example.com", "o.example"),
                       panel_user(1002, "plain", "p@example.com", "p.example")};
  // The home the user database names lies under the simulated root.
  const std::filesystem::path marker =
      paths::host_path((testing::nss_fixture() / "home/optout/.tessorim/tessorim_notifications_off").string());
  std::filesystem::create_directories(marker.parent_path());
  // The file is empty; its presence alone opts the customer out.
  std::ofstream(marker) << "";
  auto n = notifier({{"email_admin", "ops@example.com"}}, peer.port());
  CustomerBatch batch;
  batch.rows = {{{"id", "1001"}, {"CPUf", "5"}}, {{"id", "1002"}, {"CPUf", "5"}}};
  batch.include_own_users = true;
  // Makes the list present but empty, which is a different value from an unset one.
  batch.all_resellers.emplace();
  LogCapture logs;
  n->notify_customers(batch);
  ASSERT_EQ(peer.messages().size(), 1u);
  EXPECT_EQ(peer.messages()[0].envelope.at("rcpt_tos").at(0), "p@example.com");
  auto skipped = logs.find("StatsNotifier: customer opted out of notifications (marker present), skipping");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(LogCapture::field(*skipped, "uid"), "1001");
  // The name is logged in quotes and the field is compared with them, while the uid is logged
  // bare.
  EXPECT_EQ(LogCapture::field(*skipped, "username"), "\"optout\"");
}

TEST_P(NotifierNss, ResellersWithoutFilesShareOneGroupWithOwnerZero) {
  REQUIRE_NSS_CHILD();
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  fault(1001, 5);
  fault(1002, 5);
  // The last name has no entry in the test's passwd file, so no uid can be found for it and no
  // time is expected for it below.
  panel_->reseller_list = std::vector<std::string>{"resa", "resb", "not-a-user"};
  panel_->sys_users = {panel_user(1001, "plain", "p@example.com", "p.example", "resa"),
                       panel_user(1002, "own", "own@example.com", "own.example")};
  panel_->emails[600] = "resa@example.com";
  auto n = notifier({{"notify_customer", "Y"}, {"notify_reseller_customers", "Y"}, {"notify_cpu", "Y"}},
                    peer.port());
  run(*n);
  // Owner 601 has no faulting customer and still gets a time: the whole group is recorded, not
  // just the owners that led to a mail.
  const NotifyTimes expected = {{0, testing::kNotifierStart}, {600, testing::kNotifierStart},
                                {601, testing::kNotifierStart}};
  EXPECT_EQ(n->state().stored.users, expected);
  // One question for the system users covers all three owners, which shows that they were handled
  // as a single group.
  EXPECT_EQ(panel_->count("user-info-sys"), 1);
  auto mails = peer.messages();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].envelope.at("rcpt_tos").at(0), "p@example.com");
  // The customer's mail goes out under the address the panel gives for reseller 600.
  EXPECT_EQ(mails[0].envelope.at("mail_from"), "resa@example.com");
  EXPECT_EQ(mails[1].envelope.at("rcpt_tos").at(0), "own@example.com");
  // Recorded owners are not due again within their interval.
  advance(600);
  run(*n);
  // The peer keeps the earlier mails, so an unchanged count of 2 means that nothing new was sent.
  EXPECT_EQ(peer.messages().size(), 2u);
  EXPECT_EQ(panel_->count("user-info-sys"), 1);
}

// A reseller's own container id is its uid plus an offset chosen by the big uid setting: 500 +
// 1000000000 = 1000000500 without it, 500 + 2147483647 = 2147484147 with it.
TEST_P(NotifierNss, ResellerOwnFaultsByContainerId) {
  REQUIRE_NSS_CHILD();
  const struct {
    bool big;
    int64_t container;
  } cases[] = {{false, 1000000500}, {true, 2147484147}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container);
    SmtpPeer peer;
    ASSERT_TRUE(peer.running());
    // The clock does not move between the cases, so a time stored by the first would keep the
    // reseller from being due in the second.
    fs::remove(paths::host_path(paths::kNotifierTimestamps));
    // The first case's row would otherwise still lie in the window.
    ASSERT_TRUE(execute_sql(pool(), "DELETE FROM tessorim2_history").ok());
    fault(c.container, 5);
    panel_->reseller_list = std::vector<std::string>{"res.one+x"};
    panel_->emails[500] = "res@example.com";
    auto n = notifier(kResellerCpu, peer.port(), c.big);
    LogCapture logs;
    run(*n);
    auto mails = peer.messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].envelope.at("rcpt_tos").at(0), "res@example.com");
    // The subject loses the plus sign of the name, while the body keeps the name whole.
    EXPECT_EQ(mail_subject(mails[0]), "Tessorim: Resource faults for reseller res.onex");
    EXPECT_NE(mail_text(mails[0]).find("res.one+x"), std::string::npos) << mail_text(mails[0]);
    EXPECT_TRUE(logs.contains("StatsNotifier: sent reseller own-faults notification"));
    EXPECT_EQ(n->state().stored.resellers.count(500), 1u);
  }
}

TEST_P(NotifierNss, CustomersTableFollowsTheHelpersOrder) {
  REQUIRE_NSS_CHILD();
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  fault(1002, 9);
  fault(1003, 2);
  panel_->reseller_list = std::vector<std::string>{"res.one+x"};
  panel_->emails[500] = "res@example.com";
  // The reply order is the reverse of the fault order: 1003 has 2 faults and 1002 has 9. Only a
  // table built in reply order puts third before second.
  panel_->sys_users = {panel_user(1003, "third", "", "t.example", "res.one+x"),
                       panel_user(1002, "second", "", "s.example", "res.one+x"),
                       panel_user(1005, "other", "", "x.example", "resa")};
  // Gives the other reseller's user faults too, so its absence from the mail comes from its owner
  // and not from missing data.
  fault(1005, 4);
  auto n = notifier(kResellerCpu, peer.port());
  LogCapture logs;
  run(*n);
  auto mails = peer.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mail_subject(mails[0]), "Tessorim: Resource faults for your users (res.onex)");
  const std::string text = mail_text(mails[0]);
  const auto third = text.find("third"), second = text.find("second");
  ASSERT_NE(third, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(third, second);
  EXPECT_EQ(text.find("other"), std::string::npos) << text;
  auto sent = logs.find("StatsNotifier: sent reseller notification");
  ASSERT_TRUE(sent);
  EXPECT_EQ(LogCapture::field(*sent, "users"), "2");
}

TEST_P(NotifierNss, FailedOwnFaultQueryStillSetsTheResellersTime) {
  REQUIRE_NSS_CHILD();
  panel_->reseller_list = std::vector<std::string>{"res.one+x"};
  // No SMTP peer is started, since without the history table there are no faults to mail.
  auto n = notifier(kResellerCpu, 1);
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history").ok());
  LogCapture logs;
  // run asserts that execute succeeds, so the failed queries surface only in the log.
  run(*n);
  EXPECT_TRUE(logs.contains("StatsNotifier: failed to query reseller own-fault data"));
  EXPECT_TRUE(logs.contains("StatsNotifier: failed to query customer fault data for resellers"));
  // The time is recorded despite the failure, so the reseller waits for its next interval like
  // after a normal run.
  EXPECT_EQ(n->state().stored.resellers, (NotifyTimes{{500, testing::kNotifierStart}}));
}

// The default interval (43200) with the notifier's period (3600): half a
// period of slack.
TEST_P(NotifierNss, ResellerDueWithSlack) {
  REQUIRE_NSS_CHILD();
  const struct {
    double ago;
    bool due;
  } cases[] = {{41400, false}, {41401, true}, {43199.99, true}};
  panel_->reseller_list = std::vector<std::string>{"res.one+x"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ago);
    const double last = testing::kNotifierStart - c.ago;
    // Written before the notifier is built, so that it finds this time as its stored state; each
    // case overwrites the one before.
    save_notification_timestamps({}, {{500, last}}, -1.0);
    auto n = notifier(kResellerCpu, 1);
    run(*n);
    // No faults are seeded, so the time moves for a due reseller even without a mail. The
    // comparison of doubles is exact, so a reseller that is not due must keep its loaded time
    // unchanged.
    EXPECT_EQ(n->state().stored.resellers.at(500), c.due ? static_cast<double>(testing::kNotifierStart) : last);
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NotifierNss, ::testing::Values(DbKind::Sqlite), testing::BackendName());

// nss_wrapper answers the mail code's host lookups by loading the C
// library with RTLD_DEEPBIND, which a sanitizer runtime refuses: under the
// sanitizers the child cannot run.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSORIM_NOTIFIER_NSS_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with this macro, Clang through __has_feature. Should both hold,
// defining the name again with the same value is allowed.
#define TESSORIM_NOTIFIER_NSS_UNDER_ASAN 1
#endif

TEST(NotifierUnderNssWrapper, AllPass) {
  // Keeps the child from starting a child of its own.
  if (testing::nss_child()) GTEST_SKIP() << "already the child";
#ifdef TESSORIM_NOTIFIER_NSS_UNDER_ASAN
  GTEST_SKIP() << "nss_wrapper cannot run under the address sanitizer (RTLD_DEEPBIND)";
#endif
  auto lib = testing::find_nss_wrapper();
  if (!lib) GTEST_SKIP() << "libnss_wrapper.so is not installed (Debian package libnss-wrapper)";
  std::string tmpl = (fs::temp_directory_path() / "tessorim-nss-notifier-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the path may be read from tmpl only after this
  // call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const std::string home = (dir / "home").string();
  // The tests rely on these names and uids, such as 500 for res.one+x and 600 for resa. The
  // temporary stream is closed at the end of the statement, so the file is complete before the
  // child starts.
  std::ofstream(dir / "passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                << "res.one+x:x:500:500::" << home << "/res:/bin/sh\n"
                                << "resa:x:600:600::" << home << "/resa:/bin/sh\n"
                                << "resb:x:601:601::" << home << "/resb:/bin/sh\n"
                                << "optout:x:1001:1001::" << home << "/optout:/bin/sh\n"
                                << "plain:x:1002:1002::" << home << "/plain:/bin/sh\n";
  std::ofstream(dir / "group") << "root:x:0:\n";
  // The opted-out account's marker is placed by the child, under its
  // simulated root, where the notifier looks for it.
  fs::create_directories(dir / "home/plain");
  // The filter does not match this test's own suite. The 6 equals the number of NotifierNss tests
  // on their single backend, so keep it in step when adding a test or a backend.
  testing::run_nss_child(*lib, dir, dir / "passwd", "*NotifierNss.*", 6);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessorim
