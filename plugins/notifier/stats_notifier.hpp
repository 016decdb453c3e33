// StatsNotifier: the built-in plugin that e-mails fault reports. Each run
// it may report to the administrator, then (with the control-panel helper
// present) to the customers of each due owner and to the resellers, and
// finally writes the last-sent times. The daemon runs it through a
// NotifierWorker, so that a run never holds the tick.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/report_scope.hpp"
#include "db/engine/db_pool.hpp"
#include "plugins/builtin_plugin.hpp"
#include "plugins/helpers/panel_api.hpp"
#include "plugins/notifier/fault_rows.hpp"
#include "plugins/notifier/mail_delivery.hpp"
#include "plugins/notifier/notifier_settings.hpp"
#include "plugins/notifier/reseller_settings.hpp"
#include "plugins/notifier/state_files.hpp"

namespace tessorim {

// The period at which the notifier checks its intervals:
// gcd(gcd(admin, user), 3600).
int64_t notifier_period(int64_t admin_interval, int64_t user_interval);

// Whether a notice last sent at `last` (-1.0: never) is due at `now` for
// `interval` seconds. The tick loop starts the notifier about one period
// after its last start, so a run can land just short of the interval;
// judging with half a period of slack gives a notice every interval
// instead of one period late.
bool notice_due(double last, double now, int64_t interval, int64_t period);

// The administrator's address as the mail system takes it: the local
// mailbox root@<host> for the last-resort "root", the text itself else.
std::string deliverable_address(std::string_view text, std::string_view host_name);

// One owner of customers with the settings that decide its group.
struct CustomerCandidate {
  int64_t owner = 0;
  ResellerNotifierSettings settings;
};

// What one customer group hands to the notification of its users.
struct CustomerBatch {
  std::vector<AccountFaultRow> rows;
  DomainFaultMap domains;
  std::set<std::string> reseller_scope;
  bool include_own_users = false;
  int64_t interval = 0;
  std::optional<std::set<std::string>> all_resellers;
};

// The distinct uids of the account rows ("id" read as a signed 64-bit
// decimal, optional sign), then those of the per-domain map.
std::vector<int64_t> collect_fault_uids(const std::vector<AccountFaultRow>& rows, const DomainFaultMap& domains);

// The account row with each fault count reduced by the user's per-domain
// counts of that kind, never below 0.
AccountFaultRow reduce_by_domain_faults(const AccountFaultRow& row, const std::vector<DomainFaultRow>& domains);

class StatsNotifier : public BuiltinPlugin<"StatsNotifier"> {
 public:
  // Reads the settings (asking the panel), the host name, the plugin
  // settings directory and the stored times. Never fails.
  StatsNotifier(DbPool pool, std::string server_id, const Config& config, Clock& clock,
                std::shared_ptr<PanelApi> panel, MailDeliverySettings delivery = {},
                ReportScope* report_scope = nullptr);

  std::optional<uint64_t> period() const override { return static_cast<uint64_t>(period_); }
  bool is_enabled() const override;
  // One run at the cycle record's timestamp, on the calling thread; always
  // succeeds.
  Status execute(ZelData& data) override;
  // One run with `now_ts` as the end of every query window: nothing when
  // disabled; else the administrator's mail, the customers' and
  // resellers' (with the control-panel helper) and the state files.
  void run(int64_t now_ts);

  // The administrator's address, never empty ("root" as the last resort).
  std::string admin_recipient();

  void run_admin_notification(int64_t now_ts);
  void run_customer_notifications(int64_t now_ts);
  void notify_customers(const CustomerBatch& batch);
  void notify_resellers(int64_t now_ts);

  const StatsNotifierSettings& settings() const { return settings_; }
  const NotificationState& state() const { return state_; }
  const std::string& host_name() const { return host_name_; }

 private:
  double now_seconds();
  bool due(double last, int64_t interval);
  std::string mail_sender(std::string_view setting);
  // Composes and delivers; the mail's error text on failure.
  MailResult send(std::string_view sender, std::string_view to, std::string_view subject,
                  const std::optional<std::string>& text, const std::optional<std::string>& html);
  // The owners whose customers are due: the resellers (their own files'
  // settings) and, with notify_customer, the administrator as owner 0.
  std::vector<CustomerCandidate> customer_candidates();
  // One group's owners and their fault rows over the group's window; a
  // failed query is logged and leaves its part empty.
  CustomerBatch customer_batch(const std::vector<int64_t>& owners, const ResellerNotifierSettings& s, int64_t now_ts,
                               const std::optional<std::set<std::string>>& all_resellers);
  // One customer's mail from the account row (or none) and the domain
  // rows of the batch; the outcome is logged.
  void notify_customer(const UserInfo& user, const AccountFaultRow* account,
                       const std::vector<DomainFaultRow>& domains, const std::string& period_text);
  std::vector<std::pair<uint32_t, ResellerNotifierSettings>> reseller_candidates(bool own_faults);
  void notify_reseller_own_faults(int64_t now_ts, std::set<uint32_t>& notified);
  void notify_reseller_customers(int64_t now_ts, std::set<uint32_t>& notified);
  // The reseller's mail with the table of its customers' fault rows; a
  // reseller without an address is skipped with a warning.
  void mail_reseller_customers(const std::string& reseller, const std::vector<UserInfo>& users,
                               const std::vector<AccountFaultRow>& table_rows, const ResellerNotifierSettings& s,
                               const std::string& period_text);

  DbPool pool_;
  std::string server_id_;
  Clock& clock_;
  std::shared_ptr<PanelApi> panel_;
  LocalMailTransport transport_;
  TaggedEmitter emit_tagged_;
  StatsNotifierSettings settings_;
  std::string host_name_;
  std::string plugin_dir_;
  NotificationState state_;
  bool big_uids_ = false;
  int64_t period_ = 3600;
  // Seconds before now at which the fault windows end (see the constructor).
  int64_t window_lag_ = 0;
  int64_t window_end(int64_t now_ts) const { return now_ts - window_lag_; }
};


}  // namespace tessorim
