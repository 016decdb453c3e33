/*
 * Decides when fault reports are due and mails the administrator's report. The constructor gathers
 * settings, host name and stored times; each run then works through administrator, customers and
 * resellers and ends by saving the times. The administrator's step queries fault rows, narrows
 * them to accounts the panel can resolve, renders tables into templates and hands the result to
 * the mail transport. The last-sent times live in `state_`, are changed during the run and reach
 * the disk only at its end.
 */
#include "plugins/notifier/stats_notifier.hpp"

#include <chrono>
#include <numeric>
#include <unordered_map>

#include "core/db_url.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/period_write_delay.hpp"
#include "core/texts/numbers.hpp"
#include "db/engine/text_row.hpp"
#include "plugins/bridge/runner_settings.hpp"
#include "plugins/notifier/fault_queries.hpp"
#include "plugins/notifier/fault_tables.hpp"
#include "plugins/notifier/mail_message.hpp"
#include "plugins/notifier/notifier_log.hpp"
#include "plugins/notifier/notifier_worker.hpp"
#include "plugins/notifier/template_lookup.hpp"
#include "plugins/notifier/template_values.hpp"

namespace tessorim {

// Intervals of 7200 and 5400 give gcd 1800, and gcd(1800, 3600) keeps 1800. An interval of 0 drops
// out because gcd(0, x) is x, so two zeros give 3600. The result never exceeds 3600.
int64_t notifier_period(int64_t admin_interval, int64_t user_interval) {
  const int64_t p = std::gcd(std::gcd(admin_interval, user_interval), int64_t{3600});
  return p > 0 ? p : 3600;
}

// With interval 43200 and period 3600 the slack is 1800, so a notice is due once more than 41400
// seconds have passed; exactly 41400 is not enough.
bool notice_due(double last, double now, int64_t interval, int64_t period) {
  const double slack = static_cast<double>(period) / 2.0;
  return now - last > static_cast<double>(interval) - slack;
}

// Only the exact text "root" is completed with the host name; every other text passes through
// unchanged.
std::string deliverable_address(std::string_view text, std::string_view host_name) {
  if (text == "root") return "root@" + std::string(host_name);
  return std::string(text);
}

// `clock` is kept as a reference, so it must outlive the notifier.
StatsNotifier::StatsNotifier(DbPool pool, std::string server_id, const Config& config, Clock& clock,
                             std::shared_ptr<PanelApi> panel, MailDeliverySettings delivery,
                             ReportScope* report_scope)
    : pool_(std::move(pool)),
      server_id_(std::move(server_id)),
      clock_(clock),
      panel_(std::move(panel)),
      transport_(std::move(delivery)),
      emit_tagged_(tagged_emitter(report_scope)) {
  // `panel` and `pool` have been moved into members by now, so the body must use `panel_` and
  // `pool_`. The settings come first because the period is computed from their intervals.
  settings_ = read_notifier_settings(config, *panel_);
  host_name_ = hostname_or_localhost();
  big_uids_ = config.use_big_uids;
  period_ = notifier_period(settings_.notify_interval_admin, settings_.notify_interval_user);
  // On a shared server the history saver writes each period some seconds
  // after it closes (spread over the hosts); the fault windows end that
  // far before now, so a period still waiting for its write is read by the
  // next run instead of falling between two windows.
  window_lag_ = period_visibility_lag(config, pool_.shared_server());
  state_ = load_notification_timestamps();
  plugin_dir_ = plugin_config_dir();
}

double StatsNotifier::now_seconds() {
  const auto since = clock_.system_now().time_since_epoch();
  const double secs = std::chrono::duration<double>(since).count();
  // A system clock set before the epoch would give a negative time; it is clamped to 0.
  return secs > 0 ? secs : 0.0;
}

bool StatsNotifier::due(double last, int64_t interval) { return notice_due(last, now_seconds(), interval, period_); }

// There are two independent ways to be enabled: a switched-on audience with at least one fault
// kind, or reseller settings in the plugin directory. The second lets a run happen with every
// audience switch off.
bool StatsNotifier::is_enabled() const {
  const bool audience = settings_.notify_admin || settings_.notify_customer || settings_.notify_reseller;
  if (audience && settings_.fault_kinds.any()) return true;
  return reseller_settings_present(plugin_dir_);
}

Status StatsNotifier::execute(ZelData& data) {
  run(data.timestamp);
  return {};
}

void StatsNotifier::run(int64_t now_ts) {
  if (!is_enabled()) return;
  // The condition is tested again because reseller settings alone can enable the run.
  if (settings_.notify_admin && settings_.fault_kinds.any()) run_admin_notification(now_ts);
  if (panel_->helper_exists()) {
    run_customer_notifications(now_ts);
    notify_resellers(now_ts);
  }
  // Saved once after all steps, whether or not a mail went out, so the attempt times set during
  // this run survive a restart.
  save_notification_timestamps(state_.stored.users, state_.stored.resellers, state_.admin_last_sent);
}

// The panel is asked only when both configured addresses are empty. A panel error, no address and
// an empty address all lead to "root", which `send` later completes with the host name.
std::string StatsNotifier::admin_recipient() {
  if (!settings_.email_admin.empty()) return settings_.email_admin;
  if (!settings_.notify_from_email.empty()) return settings_.notify_from_email;
  auto email = panel_->admin_email();
  if (email.ok() && email->has_value() && !(*email)->empty()) return **email;
  return "root";
}

std::string StatsNotifier::mail_sender(std::string_view setting) { return deliverable_address(setting, host_name_); }

// Both addresses go through `deliverable_address`, so a bare "root" works as sender too. The
// presence of `html` picks the message form, and a missing text part becomes an empty one.
MailResult StatsNotifier::send(std::string_view sender, std::string_view to, std::string_view subject,
                               const std::optional<std::string>& text, const std::optional<std::string>& html) {
  const std::string recipient = deliverable_address(to, host_name_);
  const std::string from = mail_sender(sender);
  if (html) return build_message(transport_, from, recipient, subject, text.value_or(""), *html);
  return build_text_message(transport_, from, recipient, subject, text.value_or(""));
}

void StatsNotifier::run_admin_notification(int64_t now_ts) {
  if (!due(state_.admin_last_sent, settings_.notify_interval_admin)) return;
  // Stamped before the query and the mail, so a failed query, an empty result or a failed delivery
  // also uses up the interval and is not retried on the next period.
  state_.admin_last_sent = now_seconds();

  // `due` judges by the clock, but the window is placed by `now_ts`. With `now_ts` 10000 and a lag
  // of 60 it ends at 9940.
  auto queried = query_account_faults(pool_, server_id_, settings_.notify_interval_admin, window_end(now_ts),
                                      settings_.notify_min_faults_admin, settings_.fault_kinds);
  if (!queried.ok()) {
    log_error(kNotifierLogTarget, "StatsNotifier: failed to query fault data for admin",
              {{"error", log_display(queried.error().display())}});
    return;
  }
  const std::vector<AccountFaultRow>& rows = *queried;
  const std::string recipient = admin_recipient();
  if (rows.empty()) return;
  const std::string period_text = format_duration(settings_.notify_interval_admin);

  std::vector<int64_t> ids;
  for (const auto& row : rows) {
    auto id = text_row_value(row, "id");
    if (!id) continue;
    auto n = parse_i64(*id);
    if (n.ok()) ids.push_back(*n);
  }

  // Starts as all rows and stays so when no id parsed, the helper is absent or the lookup failed;
  // `with_users` is then false and the tables get no user map.
  std::vector<AccountFaultRow> table_rows = rows;
  FaultUserMap users;
  bool with_users = false;
  if (!ids.empty() && panel_->helper_exists()) {
    auto lookup = panel_->user_info_sys(ids);
    if (!lookup.ok()) {
      log_warn(kNotifierLogTarget,
               "StatsNotifier: cpapi user lookup failed for admin notification; sending UID-only table",
               {{"error", lookup.error().message}});
    } else {
      // Storing and searching use the same cast to uint64_t, so a uid and a row's id meet under
      // one key.
      for (const auto& user : lookup->users) users[static_cast<uint64_t>(user.uid)] = user;
      std::vector<AccountFaultRow> kept;
      for (const auto& row : rows) {
        // Once the lookup has succeeded, a row without a readable id cannot be tied to a user and
        // is left out.
        auto id = text_row_value(row, "id");
        if (!id) continue;
        auto n = parse_i64(*id);
        if (n.ok() && users.count(static_cast<uint64_t>(*n)) != 0) kept.push_back(row);
      }
      // Rows existed but none belongs to a resolved user. The unresolved uids are logged with
      // their reasons, and no mail is sent.
      if (kept.empty()) {
        for (const auto& missing : lookup->unresolved)
          log_info(kNotifierLogTarget, "StatsNotifier: faulting UID not a real account; excluded from admin notification",
                   {{"uid", missing.uid}, {"reason", missing.reason}});
        log_info(kNotifierLogTarget, "StatsNotifier: no faulting accounts resolved to real users; skipping admin notification");
        return;
      }
      table_rows = std::move(kept);
      with_users = true;
    }
  }

  const FaultUserMap* user_map = with_users ? &users : nullptr;
  const std::string stats = faults_text_table(table_rows, settings_.fault_kinds, user_map);
  const std::string stats_html = faults_html_table(table_rows, settings_.fault_kinds, user_map);

  const LocaleDefines defines =
      read_locale_defines(std::string(paths::kEmailsDefaultDir) + "/" + std::string(kFallbackLocale));
  // The same defines supply the subject and the base of the template context. The assignments
  // below come afterwards so that they win over defines of the same name.
  const std::string subject = notification_subject(defines, "Tessorim: Resource faults detected");
  TemplateContext context = template_context_from_defines(defines);
  context["TONAME"] = "Admin";
  context["PERIOD"] = period_text;
  context["HOSTNAME"] = host_name_;
  context["STATS"] = stats;
  context["STATS_HTML"] = stats_html;
  const auto text = lookup_template_body(kFallbackLocale, "admin_notify.txt", context);
  const auto html = lookup_template_body(kFallbackLocale, "admin_notify.html", context);

  auto sent = send(settings_.notify_from_email, recipient, subject, text, html);
  if (sent.ok()) {
    log_info(kNotifierLogTarget, "StatsNotifier: sent admin notification",
             {{"to", recipient}, {"users", static_cast<uint64_t>(rows.size())}});
  } else {
    log_error(kNotifierLogTarget, "StatsNotifier: failed to send admin email", {{"error", sent.error()}});
  }
}

// Without a database there is nothing to query, so no plugin is made. The mail delivery and the
// worker share one `abandon` flag, so a value stored through either pointer is seen by the other;
// `delivery` takes its copy before the pointer is moved to the worker.
std::unique_ptr<Plugin> make_stats_notifier(const BuiltinContext& context) {
  if (context.db == nullptr) return nullptr;
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  MailDeliverySettings delivery;
  delivery.abandon = abandon;
  auto notifier = std::make_shared<StatsNotifier>(*context.db, context.config.server_id, context.config, real_clock(),
                                                  std::make_shared<CpapiHelper>(), std::move(delivery),
                                                  context.report_scope);
  return std::make_unique<NotifierWorker>(std::move(notifier), std::move(abandon));
}

}  // namespace tessorim
