// Test support for notifier runs: a simulated host with the helper
// stand-ins, the shipped templates and a plugin settings folder, a
// scratch database with seeded faults, a scripted control panel, a fake
// clock and the stand-in SMTP server.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/notifier/notifier_worker.hpp"
#include "plugins/notifier/stats_notifier.hpp"
#include "tests/plugins/helpers_fake_host.hpp"
#include "tests/plugins/savers_fixture.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/smtp_peer.hpp"

namespace tessorim::testing {

// A user of a helper reply.
inline UserInfo panel_user(int64_t uid, std::string username, std::string email = "", std::string domain = "",
                           std::string reseller = "", std::string locale = "") {
  UserInfo u;
  u.uid = uid;
  u.username = std::move(username);
  u.email = std::move(email);
  u.domain = std::move(domain);
  u.reseller = std::move(reseller);
  u.locale = std::move(locale);
  return u;
}

// A faulting domain of an owner, with its CPU fault count.
inline DomainFaultRow domain_row(int64_t owner, std::string domain, std::optional<int64_t> cpu = std::nullopt) {
  DomainFaultRow d;
  d.owner_uid = owner;
  d.domain = std::move(domain);
  d.faults.cpu = cpu;
  return d;
}

// A control panel that answers from its fields and records every question
// ("user-info-sys 1001 1002", "resellers", ...).
class ScriptedPanel : public PanelApi {
 public:
  bool exists = true;
  HelperResult<std::optional<std::string>> admin = std::optional<std::string>{};
  // The system users in reply order; a question gets those it asked for.
  std::vector<UserInfo> sys_users;
  std::vector<UnresolvedUid> unresolved;
  std::optional<std::string> sys_error;
  HelperResult<std::vector<std::string>> reseller_list = std::vector<std::string>{};
  // From this question on (counting from 1) the reseller list fails.
  int resellers_fail_from = 0;
  // The panel's e-mail of a uid ("user-info").
  std::map<int64_t, std::string> emails;
  std::map<std::string, std::string> login_urls;
  std::vector<std::string> calls;

  bool helper_exists() override { return exists; }
  HelperResult<std::optional<std::string>> admin_email() override {
    calls.push_back("admin-email");
    return admin;
  }
  HelperResult<UserLookupResult> user_info(const std::vector<int64_t>& uids) override {
    calls.push_back("user-info" + joined(uids));
    UserLookupResult r;
    for (int64_t uid : uids)
      if (auto it = emails.find(uid); it != emails.end()) r.users.push_back(panel_user(uid, "", it->second));
    return r;
  }
  HelperResult<UserLookupResult> user_info_sys(const std::vector<int64_t>& uids) override {
    calls.push_back("user-info-sys" + joined(uids));
    if (sys_error) return HelperError{*sys_error};
    UserLookupResult r;
    for (const auto& u : sys_users)
      if (std::find(uids.begin(), uids.end(), u.uid) != uids.end()) r.users.push_back(u);
    r.unresolved = unresolved;
    return r;
  }
  HelperResult<std::vector<std::string>> resellers() override {
    calls.push_back("resellers");
    if (resellers_fail_from > 0 && count("resellers") >= resellers_fail_from) return HelperError{"list gone"};
    return reseller_list;
  }
  HelperResult<std::optional<std::string>> login_url(std::string_view domain) override {
    calls.push_back("login-url " + std::string(domain));
    if (auto it = login_urls.find(std::string(domain)); it != login_urls.end()) return std::optional(it->second);
    return std::optional<std::string>{};
  }
  int count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }

 private:
  static std::string joined(const std::vector<int64_t>& uids) {
    std::string s;
    for (int64_t u : uids) s += " " + std::to_string(u);
    return s;
  }
};

inline constexpr const char* kNotifierServer = "srv";
inline constexpr int64_t kNotifierStart = 1700000000;

class NotifierRunFixture : public SaverBackend {
 protected:
  void SetUp() override {
    SaverBackend::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(host_.installed());
    const std::filesystem::path root = host_.root();
    std::filesystem::create_directories(root / "usr/share/zel");
    std::filesystem::copy(std::filesystem::path(std::getenv("TESSORIM_SOURCE_DIR")) / "data/emails",
                          root / "usr/share/zel/emails", std::filesystem::copy_options::recursive);
    plugin_dir_ = root / "etc/sysconfig/tessorim.config";
    std::filesystem::create_directories(plugin_dir_ / "resellers.d");
    std::filesystem::create_directories(root / "var/zel");
    ::setenv("TESSORIM_PLUGIN_CONFIG_DIR", plugin_dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TESSORIM_PLUGIN_CONFIG_DIR");
    SaverBackend::TearDown();
  }

  static MailDeliverySettings delivery(uint16_t port) {
    MailDeliverySettings s;
    s.smtp.host = "127.0.0.1";
    s.smtp.port = port;
    s.smtp.timeout = std::chrono::seconds(10);
    s.sendmail_limit = std::chrono::seconds(10);
    return s;
  }

  std::unique_ptr<StatsNotifier> notifier(const std::map<std::string, std::string>& raw, uint16_t port,
                                          bool big_uids = false, ReportScope* scope = nullptr,
                                          std::shared_ptr<PanelApi> panel = nullptr) {
    Config config;
    for (const auto& [k, v] : raw) config.raw[k] = v;
    config.use_big_uids = big_uids;
    return std::make_unique<StatsNotifier>(pool(), kNotifierServer, config, clock_,
                                           panel ? panel : std::shared_ptr<PanelApi>(panel_), delivery(port), scope);
  }

  // The notifier as the daemon builds it: its runs on the worker's thread,
  // its delivery watching the worker's abandon flag.
  std::unique_ptr<NotifierWorker> worker(const std::map<std::string, std::string>& raw, uint16_t port,
                                         std::chrono::milliseconds stop_bound = NotifierWorker::kStopBound) {
    Config config;
    for (const auto& [k, v] : raw) config.raw[k] = v;
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    MailDeliverySettings mail = delivery(port);
    mail.abandon = abandon;
    auto n = std::make_shared<StatsNotifier>(pool(), kNotifierServer, config, clock_, panel_, mail);
    return std::make_unique<NotifierWorker>(std::move(n), std::move(abandon), stop_bound);
  }

  // The sendmail stand-in at the simulated host's /usr/sbin/sendmail.
  void install_sendmail(const std::string& mode) {
    const std::filesystem::path root = host_.root();
    std::filesystem::create_directories(root / "usr/sbin");
    std::filesystem::create_directories(root / "fake-sendmail");
    std::filesystem::copy_file(testing_dir() / "sendmail" / "fake-sendmail", root / "usr/sbin/sendmail",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(root / "fake-sendmail/mode") << mode << "\n";
  }

  void run(StatsNotifier& n) {
    ZelData data;
    data.timestamp = clock_.unix_now();
    ASSERT_TRUE(n.execute(data).ok());
  }

  // One history row of container `id`, `ago` seconds before the clock,
  // with `cpu` CPU faults and the CPU limit 100 %. The default lies before
  // the visibility lag of a shared server (a minute and a tick at the
  // default period), where a run's window ends.
  void fault(int64_t id, int64_t cpu, int64_t ago = 90) {
    HistoryInsertRow r = history(id, clock_.unix_now() - ago, kNotifierServer);
    r.cpu_fault = cpu;
    put_history_rows({r});
  }

  void advance(double seconds) {
    clock_.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }

  FakeHelperHost host_;
  FakeClock clock_{kNotifierStart};
  std::shared_ptr<ScriptedPanel> panel_ = std::make_shared<ScriptedPanel>();
  std::filesystem::path plugin_dir_;
};

// The text body of a stored mail (its first part).
inline std::string mail_text(const StoredMail& mail) { return read_mail(mail.file).at("parts").at(0).at("body"); }
inline std::string mail_subject(const StoredMail& mail) { return mail_header(read_mail(mail.file), "Subject"); }

}  // namespace tessorim::testing
