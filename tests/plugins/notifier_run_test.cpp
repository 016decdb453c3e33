// The fault notifier's runs: its period and enablement, the interval rule
// with its slack, the administrator's mail as the SMTP peer receives it,
// and the customers' mails (scope, opt-out, sender, login address).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "core/db_url.hpp"
#include "core/host_paths.hpp"
#include "plugins/helpers/cpapi_client.hpp"
#include "tests/plugins/notifier_run_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::mail_subject;
using testing::mail_text;
using testing::SmtpPeer;

// Runs during static initialization, before any test body. With SIGPIPE ignored, a write to a
// socket whose other end has closed returns an error instead of ending the whole test process.
const bool kSigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// A loopback port nothing listens on.
uint16_t closed_port() {
  // The zeroed address asks bind for port 0, so the kernel picks a free port and getsockname reads
  // it back. The socket never listens and is closed before returning, so a connection to that port
  // is refused.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The smallest set that makes administrator mail possible: the audience, one fault kind and an
// address. It names no intervals, so tests using it run with the default ones.
const std::map<std::string, std::string> kAdminCpu = {
    {"notify_admin", "Y"}, {"notify_cpu", "Y"}, {"email_admin", "ops@example.com"}};

// The period is the greatest common divisor of both intervals and 3600, so each interval is a
// whole number of periods and the period is at most an hour. For 5400 and 43200 the two share
// 5400, and 5400 with 3600 gives 1800.
TEST(NotifierRules, PeriodIsTheGcdOfTheIntervalsAndAnHour) {
  const struct {
    int64_t admin, user, period;
  } cases[] = {{1800, 7200, 1800}, {5400, 43200, 1800}, {86400, 86400, 3600}, {43200, 43200, 3600}, {10, 10, 10}};
  for (const auto& c : cases) EXPECT_EQ(notifier_period(c.admin, c.user), c.period) << c.admin << "/" << c.user;
}

// A notice is due once the elapsed time is strictly more than the interval less half a period. For
// 43200 and 3600 the limit is 43200 - 1800 = 41400, so 41400 seconds is still too early and
// 41400.5 is enough.
TEST(NotifierRules, DueWithHalfAPeriodOfSlack) {
  const double now = 1700000000.0;
  const struct {
    double ago;
    int64_t interval, period;
    bool due;
  } cases[] = {
      {43199.99, 43200, 3600, true},  // a run landing just short of the interval
      {43200, 43200, 3600, true},
      {41400, 43200, 3600, false},    // half a period short
      {41400.5, 43200, 3600, true},
      {3599.99, 3600, 3600, true},
      {100, 3600, 3600, false},
      {0, 3600, 3600, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(notice_due(now - c.ago, now, c.interval, c.period), c.due) << c.ago << " ago, " << c.interval;
  // Never notified.
  EXPECT_TRUE(notice_due(-1.0, now, 43200, 3600));
}

// The host name is added when the whole setting is exactly "root". A list that merely contains
// root passes through unchanged, as does a full address.
TEST(NotifierRules, RootIsTheLocalMailbox) {
  EXPECT_EQ(deliverable_address("root", "host1"), "root@host1");
  EXPECT_EQ(deliverable_address("ops@example.com", "host1"), "ops@example.com");
  EXPECT_EQ(deliverable_address("root, ops@x", "host1"), "root, ops@x");
}

// Ids are compared as numbers, so "+1001" repeats 1001 and is dropped. Rows with no id, with "x"
// or with a lone sign give no uid, while -7 is kept. Uids from the rows come first, then those
// known from the domains alone, here 1002.
TEST(NotifierRules, FaultUidsAreDistinctAndSigned) {
  const std::vector<AccountFaultRow> rows = {{{"id", "1001"}}, {{"id", "+1001"}}, {{"id", "x"}},
                                             {{"id", "-"}},    {{"CPUf", "3"}},   {{"id", "-7"}}};
  DomainFaultMap domains;
  // The domain rows are left empty because the map key alone supplies the uid.
  domains[1001].push_back({});
  domains[1002].push_back({});
  EXPECT_EQ(collect_fault_uids(rows, domains), (std::vector<int64_t>{1001, -7, 1002}));
}

// An account's counters include the faults of its domains, which the mail lists separately.
// Subtracting the domain sums leaves the remainder that belongs to the account itself.
TEST(NotifierRules, AccountCountsLessTheDomainsNeverBelowZero) {
  DomainFaultRow a, b;
  a.faults.cpu = 4;
  b.faults.cpu = 3;
  b.faults.io = 9;
  // The domains sum to 4 + 3 = 7 CPU and 9 IO faults. So 10 and 20 become 3 and 11, 5 and 2 stop
  // at 0 instead of going negative, and the unreadable "x" counts as 0. EPf stays at 6 since no
  // domain has such faults.
  const struct {
    const char* cpu;
    const char* io;
    const char* cpu_after;
    const char* io_after;
  } cases[] = {{"10", "20", "3", "11"}, {"5", "2", "0", "0"}, {"x", "9", "0", "0"}};
  for (const auto& c : cases) {
    const AccountFaultRow row = {{"id", "1001"}, {"CPUf", c.cpu}, {"IOf", c.io}, {"EPf", "6"}};
    EXPECT_EQ(reduce_by_domain_faults(row, {a, b}),
              (AccountFaultRow{{"id", "1001"}, {"CPUf", c.cpu_after}, {"IOf", c.io_after}, {"EPf", "6"}}))
        << c.cpu;
  }
}

// A separate class only so that the suite has its own instantiation below. A test that has to run
// on every database belongs in NotifierBackends instead.
class NotifierRun : public testing::NotifierRunFixture {};

TEST_P(NotifierRun, EnabledBySwitchesOrByAResellerFile) {
  const auto last = paths::host_path(paths::kNotifierLastTs);
  const auto stamps = paths::host_path(paths::kNotifierTimestamps);
  const std::map<std::string, std::string> off = {{"notify_cpu", "Y"}};
  // A fault kind without an audience does not enable the notifier, and running it in that state
  // must leave neither of the two time files behind.
  auto quiet = notifier(off, closed_port());
  EXPECT_FALSE(quiet->is_enabled());
  run(*quiet);
  EXPECT_FALSE(fs::exists(last));
  EXPECT_FALSE(fs::exists(stamps));
  // An audience without a kind is off too.
  EXPECT_FALSE(notifier({{"notify_admin", "Y"}}, closed_port())->is_enabled());
  EXPECT_TRUE(notifier(kAdminCpu, closed_port())->is_enabled());

  // One reseller file is enough to enable the notifier although the global settings name no
  // audience. The same object is asked again, so the directory has to be looked at on each
  // question and not just at construction.
  std::ofstream(plugin_dir_ / "resellers.d/bob_StatsNotifier.cfg") << "NOTIFY_CPU=Y\n";
  EXPECT_TRUE(quiet->is_enabled());
  run(*quiet);
  EXPECT_TRUE(fs::exists(last));
  EXPECT_TRUE(fs::exists(stamps));
}

TEST_P(NotifierRun, AdminWithoutAKindNeverMails) {
  fault(1001, 5);
  // The reseller file keeps the notifier enabled, so the run really reaches the administrator's
  // part. That part then has to hold back by itself because no global fault kind is on.
  std::ofstream(plugin_dir_ / "resellers.d/bob_StatsNotifier.cfg") << "NOTIFY_CPU=Y\n";
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  auto n = notifier({{"notify_admin", "Y"}, {"email_admin", "ops@example.com"}}, peer.port());
  run(*n);
  EXPECT_TRUE(peer.messages().empty());
  // The value -1.0 marks a notice that was never sent. It must survive the run, or a kind switched
  // on later would have to wait out an interval first.
  EXPECT_EQ(n->state().admin_last_sent, -1.0);
}

TEST_P(NotifierRun, AdminMailReachesThePeerOncePerInterval) {
  fault(1001, 5);
  // A history row with zero CPU faults does not make an account a faulting one, so 1002 must be
  // missing from the table checked below.
  fault(1002, 0);
  // The customer has no mail address. That does not matter here, because the administrator's table
  // needs only the uid and the name.
  panel_->sys_users = {testing::panel_user(1001, "alice", "", "alice.example")};
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  auto n = notifier(kAdminCpu, peer.port());
  LogCapture logs;
  run(*n);
  auto mails = peer.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].envelope.at("rcpt_tos"), nlohmann::json::array({"ops@example.com"}));
  EXPECT_EQ(mail_subject(mails[0]), "Tessorim: Resource faults detected");
  const std::string text = mail_text(mails[0]);
  EXPECT_NE(text.find("1001"), std::string::npos) << text;
  EXPECT_NE(text.find("alice"), std::string::npos) << text;
  EXPECT_EQ(text.find("1002"), std::string::npos) << text;
  auto sent = logs.find("StatsNotifier: sent admin notification");
  ASSERT_TRUE(sent);
  EXPECT_EQ(LogCapture::field(*sent, "to"), "\"ops@example.com\"");
  EXPECT_EQ(LogCapture::field(*sent, "users"), "1");
  // The panel is asked once, and only about the uid that has faults.
  EXPECT_EQ(panel_->count("user-info-sys 1001"), 1);

  // Ten minutes is far below the default interval of 43200 seconds. The peer keeps its earlier
  // messages, so a count that stays at 1 means the second run sent nothing.
  advance(600);
  run(*n);
  EXPECT_EQ(peer.messages().size(), 1u);
}

TEST_P(NotifierRun, FailedSendStillSpendsTheInterval) {
  fault(1001, 5);
  // Without a helper the table is built from uids alone, so the run gets as far as sending and the
  // failure seen is that of the delivery.
  panel_->exists = false;
  auto n = notifier(kAdminCpu, closed_port());
  LogCapture logs;
  run(*n);
  auto failed = logs.find("StatsNotifier: failed to send admin email");
  ASSERT_TRUE(failed);
  // With the SMTP port closed, the error that ends up in the log is the one that mentions
  // sendmail.
  EXPECT_NE(LogCapture::field(*failed, "error").find("sendmail"), std::string::npos);
  // The time of the run is recorded although no mail went out. A broken mail setup therefore gives
  // one error per interval instead of one per run.
  EXPECT_EQ(n->state().admin_last_sent, static_cast<double>(testing::kNotifierStart));
  // A second capture, so that the check below sees the log of the second run without the failure
  // already logged by the first.
  LogCapture again;
  advance(600);
  run(*n);
  EXPECT_FALSE(again.contains("StatsNotifier: failed to send admin email"));
}

TEST_P(NotifierRun, NoResolvedUserMeansNoAdminMail) {
  fault(1001, 5);
  // The lookup itself succeeds but reports the uid as unknown. This is a different case from a
  // failing lookup: the account is dropped from the table, and with nobody left there is no mail.
  panel_->unresolved = {{1001, "no such user"}};
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  auto n = notifier(kAdminCpu, peer.port());
  LogCapture logs;
  run(*n);
  EXPECT_TRUE(peer.messages().empty());
  auto excluded = logs.find("StatsNotifier: faulting UID not a real account; excluded from admin notification");
  ASSERT_TRUE(excluded);
  EXPECT_EQ(LogCapture::field(*excluded, "uid"), "1001");
  EXPECT_TRUE(logs.contains("StatsNotifier: no faulting accounts resolved to real users; skipping admin notification"));
}

TEST_P(NotifierRun, LookupFailureSendsAUidOnlyTable) {
  fault(1001, 5);
  // Here the lookup as a whole fails, so nothing is known about the uid. The faults are then still
  // reported, with bare uids, rather than withheld.
  panel_->sys_error = "helper broke";
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  auto n = notifier(kAdminCpu, peer.port());
  LogCapture logs;
  run(*n);
  ASSERT_EQ(peer.messages().size(), 1u);
  EXPECT_NE(mail_text(peer.messages()[0]).find("1001"), std::string::npos);
  EXPECT_TRUE(logs.contains("StatsNotifier: cpapi user lookup failed for admin notification; sending UID-only table"));
}

TEST_P(NotifierRun, WithoutAnyAddressTheAdminIsRootOfThisHost) {
  fault(1001, 5);
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  auto n = notifier({{"notify_admin", "Y"}, {"notify_cpu", "Y"}}, peer.port());
  // An empty address from the panel counts the same as a failed question: both end at "root" when
  // no address is configured.
  panel_->admin = std::optional<std::string>{""};
  EXPECT_EQ(n->admin_recipient(), "root");
  // No helper: the table lists the uids without a lookup.
  panel_->admin = HelperError{"panel down"};
  panel_->exists = false;
  EXPECT_EQ(n->admin_recipient(), "root");
  run(*n);
  auto mails = peer.messages();
  ASSERT_EQ(mails.size(), 1u);
  // The recipient is a bare "root" up to this point. The host name is added for delivery, by the
  // rule tested for deliverable_address.
  EXPECT_EQ(mails[0].envelope.at("rcpt_tos"), nlohmann::json::array({"root@" + hostname_or_localhost()}));
}

// Each run starts about one period after the last one and takes its
// reading a little later, so the next lands just short of the interval.
TEST_P(NotifierRun, OneNoticePerIntervalAcrossTheDay) {
  // With an interval of 43200 the notices fall on runs 0, 12 and 24. Run 12 comes after 12 *
  // 3599.99 = 43199.88 seconds, just short of the interval but past the limit of 41400. Without
  // the slack it would slip to run 13, and 25 runs would give two notices. With 3600 each of the 6
  // runs is due.
  const struct {
    const char* interval;
    int runs;
    size_t notices;
  } cases[] = {{"3600", 6, 6}, {"43200", 25, 3}};
  panel_->exists = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    // The cases share one database and one clock, so both history and the saved time are cleared.
    // Otherwise the first run of the second case would come only an hour after the last notice of
    // the first case and would not be due.
    ASSERT_TRUE(execute_sql(pool(), "DELETE FROM tessorim2_history").ok());
    fs::remove(paths::host_path(paths::kNotifierLastTs));
    // One fault row every 600 seconds, six for each run and six more: 42 rows for 6 runs and 156
    // for 25. This way a run that is due is never silent merely for want of faults.
    for (int k = 0; k < c.runs * 6 + 6; ++k) fault(1001, 1, -(k * 600) + 30);
    SmtpPeer peer;
    ASSERT_TRUE(peer.running());
    auto n = notifier({{"notify_admin", "Y"},
                       {"notify_cpu", "Y"},
                       {"email_admin", "ops@example.com"},
                       {"notify_interval_admin", c.interval},
                       {"notify_interval_user", c.interval}},
                      peer.port());
    // Both cases must have the hourly period, since the expected counts rest on its slack of 1800
    // seconds.
    ASSERT_EQ(n->period(), 3600u);
    for (int k = 0; k < c.runs; ++k) {
      run(*n);
      advance(3599.99);
    }
    EXPECT_EQ(peer.messages().size(), c.notices);
  }
}

// ---- Customers ----

TEST_P(NotifierRun, CustomerUidsMakeOneHelperQuestion) {
  // The reply names no users, so no mail follows. The test is about the question alone, asked
  // through the real client instead of the fake panel.
  host_.reply("cpapi", "user-info-sys", R"({"users": [], "unresolved": []})");
  CpapiClient client(real_helper_runner(), clock_);
  auto n = notifier({}, closed_port(), false, nullptr, std::make_shared<CpapiHelper>(client));
  CustomerBatch batch;
  // Four rows yield one usable uid: "+1001" repeats the first, and the last two are not numbers.
  // The second uid comes from the domain map.
  batch.rows = {{{"id", "1001"}}, {{"id", "+1001"}}, {{"id", "x"}}, {{"id", "-"}}};
  batch.domains[1002].push_back(testing::domain_row(1002, "d.example"));
  batch.include_own_users = true;
  // An engaged but empty set says that the panel was asked and has no resellers. Leaving the
  // optional unset would mean that the list is unknown, which excludes the administrator's own
  // customers.
  batch.all_resellers.emplace();
  n->notify_customers(batch);
  // Both uids travel in a single helper call, so the cost does not grow by one process per
  // customer.
  EXPECT_EQ(host_.calls(), (std::vector<std::string>{R"(["cpapi", "user-info-sys", "1001", "1002"])"}));
}

TEST_P(NotifierRun, CustomerMailCarriesTheRemainingAccountFaults) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  // The blank in the domain is deliberate: it is removed from the subject but kept in the login
  // question and in the link. The "de-DE" customer still gets the English text.
  panel_->sys_users = {testing::panel_user(1001, "cust", "cust@example.com", "shop example.com", "", "de-DE")};
  auto n = notifier({{"notify_from_email", "noreply@example.com"}}, peer.port());
  CustomerBatch batch;
  // Of the account's 10 CPU faults the two domains own 4 + 3, so the mail reports 3 for the
  // account and lists the domains on their own.
  batch.rows = {{{"id", "1001"}, {"CPUf", "10"}, {"lCPU", "100"}, {"aCPU", "40"}}};
  batch.domains[1001] = {testing::domain_row(1001, "a.example", 4), testing::domain_row(1001, "b.example", 3)};
  batch.include_own_users = true;
  batch.all_resellers.emplace();
  batch.interval = 43200;
  LogCapture logs;
  n->notify_customers(batch);
  auto mails = peer.messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].envelope.at("rcpt_tos"), nlohmann::json::array({"cust@example.com"}));
  EXPECT_EQ(mails[0].envelope.at("mail_from"), "noreply@example.com");
  EXPECT_EQ(mail_subject(mails[0]), "Resource usage warning for shopexample.com");
  const std::string text = mail_text(mails[0]);
  EXPECT_NE(text.find("CPU: 3 fault(s), limit 100 %"), std::string::npos) << text;
  EXPECT_NE(text.find("Domain a.example:"), std::string::npos) << text;
  // The fake panel has no login address for this domain, so the link is built from the domain name
  // and port 2083.
  EXPECT_NE(text.find("http://shop example.com:2083"), std::string::npos) << text;
  // The batch interval of 43200 seconds is shown to the customer as 43200 / 3600 = 12 hours.
  EXPECT_NE(text.find("12 hour(s)"), std::string::npos) << text;
  auto sent = logs.find("StatsNotifier: sent customer notification");
  ASSERT_TRUE(sent);
  EXPECT_EQ(LogCapture::field(*sent, "from"), "\"noreply@example.com\"");
  auto debug = logs.find("StatsNotifier: domain faults to notify");
  ASSERT_TRUE(debug);
  EXPECT_EQ(LogCapture::field(*debug, "account_faulted"), "true");
  EXPECT_EQ(panel_->count("login-url shop example.com"), 1);
}

TEST_P(NotifierRun, CustomersOutsideTheScopeOrWithoutAddressGetNothing) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  // Four ways to be in or out: 1001 belongs to a listed reseller outside the scope, 1002 has no
  // owner, 1003 has no address, and the owner of 1004 is not in the panel's list, which makes it
  // the administrator's own customer.
  panel_->sys_users = {
      testing::panel_user(1001, "a", "a@example.com", "a.example", "res1"),
      testing::panel_user(1002, "b", "b@example.com", "b.example"),
      testing::panel_user(1003, "c", "", "c.example"),
      testing::panel_user(1004, "d", "d@example.com", "d.example", "gone"),
  };
  panel_->login_urls["b.example"] = "https://panel.example/login";
  auto n = notifier({{"email_admin", "ops@example.com"}}, peer.port());
  CustomerBatch batch;
  for (int uid = 1001; uid <= 1004; ++uid) batch.rows.push_back({{"id", std::to_string(uid)}, {"CPUf", "5"}});
  batch.include_own_users = true;
  batch.all_resellers = std::set<std::string>{"res1"};
  LogCapture logs;
  n->notify_customers(batch);
  std::vector<std::string> to;
  for (const auto& m : peer.messages()) to.push_back(m.envelope.at("rcpt_tos").at(0));
  EXPECT_EQ(to, (std::vector<std::string>{"b@example.com", "d@example.com"}));
  EXPECT_NE(mail_text(peer.messages()[0]).find("https://panel.example/login"), std::string::npos);
  // Neither reseller listed nor a sender setting: the administrator's
  // address is the sender.
  EXPECT_EQ(peer.messages()[1].envelope.at("mail_from"), "ops@example.com");
  auto missing = logs.find("StatsNotifier: user has no email, skipping customer notification");
  ASSERT_TRUE(missing);
  EXPECT_EQ(LogCapture::field(*missing, "uid"), "1003");

  // Without the panel's reseller list only the scope's resellers count.
  batch.all_resellers.reset();
  // With the list unknown, nobody can be told apart as the administrator's own customer, so 1002
  // and 1004 get nothing although include_own_users is still set. Only 1001 is added, through its
  // reseller, which brings the total to 3.
  batch.reseller_scope = {"res1"};
  n->notify_customers(batch);
  ASSERT_EQ(peer.messages().size(), 3u);
  EXPECT_EQ(peer.messages()[2].envelope.at("rcpt_tos").at(0), "a@example.com");
}

// A reseller's own address is the sender when the panel lists it and
// has one; "root" is a system user on every host.
TEST_P(NotifierRun, SenderIsTheResellerThenTheSettingThenTheAdmin) {
  const struct {
    bool listed;
    const char* reseller_email;
    const char* from_setting;
    const char* from;
  } cases[] = {
      {true, "res@example.com", "noreply@example.com", "res@example.com"},
      {true, "", "noreply@example.com", "noreply@example.com"},
      {false, "res@example.com", "noreply@example.com", "noreply@example.com"},
      {true, "", "", "ops@example.com"},
  };
  for (const auto& c : cases) {
    SmtpPeer peer;
    ASSERT_TRUE(peer.running());
    panel_->sys_users = {
        testing::panel_user(1001, "a", "a@example.com", "a.example", "root")};
    // The panel object is shared by all rounds, so the list and the addresses are set anew each
    // time. The third case keeps the address but not the listing, which shows that an address
    // alone is not enough.
    panel_->reseller_list = c.listed ? std::vector<std::string>{"root"} : std::vector<std::string>{};
    panel_->emails.clear();
    // The reseller's address is looked up by uid, and root's uid is 0.
    if (*c.reseller_email) panel_->emails[0] = c.reseller_email;
    auto n = notifier({{"email_admin", "ops@example.com"}, {"notify_from_email", c.from_setting}}, peer.port());
    CustomerBatch batch;
    batch.rows = {{{"id", "1001"}, {"CPUf", "5"}}};
    // The scope names the reseller in every case, so the customer is always notified and only the
    // sender varies.
    batch.reseller_scope = {"root"};
    n->notify_customers(batch);
    ASSERT_EQ(peer.messages().size(), 1u);
    EXPECT_EQ(peer.messages()[0].envelope.at("mail_from"), c.from) << c.listed << c.reseller_email << c.from_setting;
  }
}

// Keeps the tags of the latest scope and then runs the callback. The call to fn is essential:
// whatever the notifier does inside the scope would otherwise not happen.
class RecordingScope : public ReportScope {
 public:
  bool active() const override { return true; }
  void with_scope(const std::vector<ReportTag>& t, const std::vector<std::string>&,
                  const std::function<void()>& fn) override {
    tags = t;
    fn();
  }
  std::vector<ReportTag> tags;
};

TEST_P(NotifierRun, FaultsWithoutARecipientAreReportedTagged) {
  RecordingScope scope;
  auto n = notifier({}, closed_port(), false, &scope);
  // Neither a reseller scope nor the administrator's own customers are set, so the faults have
  // nobody to go to. This is reported as an error with the counts, 2 accounts and 1 domain, before
  // the panel is asked anything.
  CustomerBatch batch;
  batch.rows = {{{"id", "1001"}}, {{"id", "1002"}}};
  batch.domains[1003].push_back({});
  LogCapture logs;
  n->notify_customers(batch);
  auto error = logs.find(
      "StatsNotifier: faults to report but no recipient resolved; notifications dropped and the cooldown already spent");
  ASSERT_TRUE(error);
  EXPECT_EQ(LogCapture::field(*error, "account_faults"), "2");
  EXPECT_EQ(LogCapture::field(*error, "domain_faults"), "1");
  EXPECT_EQ(scope.tags, (std::vector<ReportTag>{{"feature", "domain_zel"}}));
  EXPECT_TRUE(panel_->calls.empty());
}

TEST_P(NotifierRun, FailingResellerListsDeferTheCustomers) {
  // Without a reseller list the owners cannot be settled. No time is stored for any owner, so the
  // customers stay due for the next run instead of losing an interval.
  panel_->reseller_list = HelperError{"no list"};
  fault(1001, 5);
  auto n = notifier({{"notify_customer", "Y"}, {"notify_cpu", "Y"}}, closed_port());
  LogCapture logs;
  run(*n);
  EXPECT_TRUE(logs.contains("StatsNotifier: failed to get reseller list"));
  EXPECT_TRUE(n->state().stored.users.empty());
  EXPECT_EQ(panel_->count("user-info-sys"), 0);
}

TEST_P(NotifierRun, FailingSecondListKeepsOwnerZeroDue) {
  fault(1001, 5);
  // The first question for the list succeeds and those from the second on fail. Owner 0 stands for
  // the administrator's own customers, whose notices depend on that second answer.
  panel_->resellers_fail_from = 2;
  auto n = notifier({{"notify_customer", "Y"}, {"notify_cpu", "Y"}}, closed_port());
  LogCapture logs;
  run(*n);
  EXPECT_TRUE(logs.contains(
      "StatsNotifier: failed to get reseller list; deferring admin's own-user customer notifications this run"));
  EXPECT_EQ(n->state().stored.users.count(0), 0u);
  EXPECT_EQ(panel_->count("user-info-sys"), 0);
  // The next run finds the list again and notifies owner 0's customers.
  panel_->resellers_fail_from = 0;
  panel_->sys_users = {testing::panel_user(1001, "c", "", "c.example")};
  // Only a minute has passed, far less than an interval. The lookup below can happen only because
  // the failed run stored no time for owner 0.
  advance(60);
  run(*n);
  // The time is stored although this customer has no address, so it records the attempt and not a
  // delivered mail.
  EXPECT_EQ(n->state().stored.users.count(0), 1u);
  EXPECT_EQ(panel_->count("user-info-sys"), 1);
}

// These tests run on SQLite alone. BackendName turns the parameter into the suffix of each test
// name.
INSTANTIATE_TEST_SUITE_P(Sqlite, NotifierRun, ::testing::Values(DbKind::Sqlite), testing::BackendName());

// An administrator's and a customer's notification in one run, on every
// backend.
class NotifierBackends : public testing::NotifierRunFixture {};

// The order of the messages matters: the administrator's notice goes out first and the customer's
// second, both from the same history row.
TEST_P(NotifierBackends, AdminAndCustomerInOneRun) {
  fault(1001, 7);
  panel_->sys_users = {
      testing::panel_user(1001, "cust", "cust@example.com", "cust.example")};
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  auto n = notifier({{"notify_admin", "Y"},
                     {"notify_customer", "Y"},
                     {"notify_cpu", "Y"},
                     {"email_admin", "ops@example.com"}},
                    peer.port());
  run(*n);
  auto mails = peer.messages();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].envelope.at("rcpt_tos").at(0), "ops@example.com");
  EXPECT_NE(mail_text(mails[0]).find("cust"), std::string::npos);
  EXPECT_EQ(mails[1].envelope.at("rcpt_tos").at(0), "cust@example.com");
  EXPECT_EQ(mail_subject(mails[1]), "Resource usage warning for cust.example");
  EXPECT_NE(mail_text(mails[1]).find("CPU: 7 fault(s)"), std::string::npos) << mail_text(mails[1]);
  // The owner 0 time and the administrator's reached the files.
  const auto saved = load_notification_timestamps();
  // Read back from the files rather than from the notifier's memory, so this also covers saving.
  // Key 0 is present because the customer has no reseller.
  EXPECT_EQ(saved.admin_last_sent, static_cast<double>(testing::kNotifierStart));
  EXPECT_EQ(saved.stored.users.count(0), 1u);
}

INSTANTIATE_TEST_SUITE_P(AllBackends, NotifierBackends,
                         ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql), testing::BackendName());

}  // namespace
}  // namespace tessorim
