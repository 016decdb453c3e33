// The reseller step of a notifier run: the faults of each due reseller's
// own reseller-level container, and a table of its customers' faults.
#include <map>
#include <tuple>
#include <unordered_map>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/reseller_container.hpp"
#include "core/texts/numbers.hpp"
#include "core/users.hpp"
#include "db/engine/text_row.hpp"
#include "plugins/notifier/fault_queries.hpp"
#include "plugins/notifier/fault_tables.hpp"
#include "plugins/notifier/notifier_log.hpp"
#include "plugins/notifier/stats_notifier.hpp"
#include "plugins/notifier/template_lookup.hpp"
#include "plugins/notifier/template_values.hpp"

namespace tessorim {

namespace {

using GroupKey = std::tuple<int64_t, int64_t, bool, bool, bool, bool, bool, bool>;
using Candidates = std::vector<std::pair<uint32_t, ResellerNotifierSettings>>;

// Builds the key under which resellers can share one fault query: it holds the reseller minimum,
// the reseller interval and the six fault kinds, which are the settings the queries take. A
// setting that starts to influence the query must join this key. Two resellers with minimum 1 and
// interval 3600 that differ only in notify_min_faults_customer fall into one group; with minimums
// 1 and 2 they need two queries.
GroupKey reseller_group_key(const ResellerNotifierSettings& s) {
  const auto& k = s.fault_kinds;
  return {s.notify_min_faults_reseller, s.notify_interval_reseller, k.cpu, k.io, k.iops, k.memory, k.ep, k.nproc};
}

// A group comes into being only when its first candidate is pushed, so no group is empty and
// callers may take members.front() unchecked.
std::map<GroupKey, Candidates> group_resellers(const Candidates& candidates) {
  std::map<GroupKey, Candidates> groups;
  for (const auto& c : candidates) groups[reseller_group_key(c.second)].push_back(c);
  return groups;
}

std::string column_text(const TextRow& row, std::string_view name) { return text_row_value(row, name).value_or(""); }

// The defines of the installed en_US templates, the subject, and the
// context that starts with the string defines.
struct ResellerMail {
  std::string subject;
  TemplateContext context;
};

// Reads the locale defines on each call, so every mail gets a context of its own to fill. The
// subject and the context come from the same defines.
ResellerMail reseller_mail(std::string_view builtin_subject) {
  const LocaleDefines defines =
      read_locale_defines(std::string(paths::kEmailsDefaultDir) + "/" + std::string(kFallbackLocale));
  return {notification_subject(defines, builtin_subject), template_context_from_defines(defines)};
}

}  // namespace

// Picks the resellers one pass has to serve: the switch for that pass is on and their own interval
// makes them due. When the panel cannot list resellers, the result is empty and the pass does
// nothing.
Candidates StatsNotifier::reseller_candidates(bool own_faults) {
  Candidates out;
  auto names = panel_->resellers();
  if (!names.ok()) {
    log_warn(kNotifierLogTarget, "StatsNotifier: failed to get reseller list", {{"error", names.error().message}});
    return out;
  }
  const ResellerNotifierSettings fallback = reseller_settings_fallback(settings_);
  for (const auto& name : *names) {
    auto uid = uid_for_username(name);
    // The uid is the key of the stored times and of the container id, so a name without one is
    // passed over.
    if (!uid.ok()) continue;
    ResellerNotifierSettings s = read_reseller_notifier_config(plugin_dir_, name, fallback);
    if (!(own_faults ? s.notify_reseller_on_total_faults : s.notify_reseller_on_customers_faults)) continue;
    const auto it = state_.stored.resellers.find(*uid);
    // A reseller with no stored time is given to due() as -1.0.
    const double last = it == state_.stored.resellers.end() ? -1.0 : it->second;
    if (!due(last, s.notify_interval_reseller)) continue;
    out.emplace_back(*uid, s);
  }
  return out;
}

// Both passes only collect uids, and the stored times are written after the second. If the first
// pass stored them itself, a reseller with both switches on would meet its fresh time in the
// second pass's due() check and could lose the customers' table. The time is taken once the mails
// are done, and all resellers of the run share it.
void StatsNotifier::notify_resellers(int64_t now_ts) {
  std::set<uint32_t> notified;
  notify_reseller_own_faults(now_ts, notified);
  notify_reseller_customers(now_ts, notified);
  const double now = now_seconds();
  for (uint32_t uid : notified) state_.stored.resellers[uid] = now;
}

// Runs one query per settings group, limited to the members' own containers, then mails each
// reseller whose container comes back in a row. Rows are traced back to a reseller through the
// container id, so a member without a row gets no mail.
void StatsNotifier::notify_reseller_own_faults(int64_t now_ts, std::set<uint32_t>& notified) {
  for (const auto& [key, members] : group_resellers(reseller_candidates(true))) {
    // Any member can speak for the group as long as only fields of the group key are read from it.
    // The switches and customer settings may differ between members.
    const ResellerNotifierSettings& s = members.front().second;
    std::vector<int64_t> ids;
    // The same big_uids_ value has to be used here and when the row id is turned back into a uid,
    // or the two conversions would not match.
    for (const auto& [uid, _] : members) ids.push_back(reseller_container_id(uid, big_uids_));
    auto rows = query_account_faults(pool_, server_id_, s.notify_interval_reseller, window_end(now_ts),
                                     s.notify_min_faults_reseller, s.fault_kinds, ids);
    if (!rows.ok()) {
      log_error(kNotifierLogTarget, "StatsNotifier: failed to query reseller own-fault data",
                {{"error", log_display(rows.error().display())}});
    } else {
      const std::string period_text = format_duration(s.notify_interval_reseller);
      for (const auto& row : *rows) {
        auto id_text = text_row_value(row, "id");
        // A row without a readable id, or whose uid has no user name, is dropped alone; the other
        // rows of the group are still mailed.
        if (!id_text) continue;
        auto id = parse_i64(*id_text);
        if (!id.ok()) continue;
        auto name = username_for_uid(reseller_uid_from_container_id(*id, big_uids_));
        if (!name) continue;
        const std::string address = lookup_user_email(*panel_, *name);
        if (address.empty()) {
          log_warn(kNotifierLogTarget, "StatsNotifier: no email for reseller, skipping own-faults notification",
                   {{"reseller", *name}});
          // Skips this mail only: the reseller is still marked as notified with its group below.
          continue;
        }
        ResellerMail mail = reseller_mail("Tessorim: Resource faults for reseller " + subject_safe_name(*name));
        TemplateContext& c = mail.context;
        // The values below are read from this prepared copy, not from the raw query row.
        const TextRow t = template_fault_row(row);
        c["TONAME"] = "Reseller";
        c["LOGIN"] = *name;
        c["RESELLER_USERNAME"] = *name;
        c["PERIOD"] = period_text;
        c["HOSTNAME"] = host_name_;
        // Pairs a template variable with the column that feeds it, since the two spellings differ:
        // "cpuf" is filled from "CPUf".
        const std::pair<const char*, const char*> counts[] = {
            {"cpuf", "CPUf"}, {"vmemf", "VMemF"}, {"pmemf", "PMemF"}, {"epf", "EPf"},
            {"nprocf", "NprocF"}, {"iof", "IOf"}, {"iopsf", "IOPSf"}};
        for (const auto& [var, column] : counts) fault_count_text(c, var, column_text(t, column));
        // These variables carry the same name as their column. Case matters: "lcpu" and "lCPU" are
        // two separate values.
        for (const char* n : {"lcpu", "lvmem", "lpmem", "lep", "lnproc", "lio", "liops", "aCPU", "aVMem", "aPMem",
                              "aIO", "lCPU", "lVMem", "lPMem", "lIO"})
          c[n] = column_text(t, n);
        const auto text = lookup_template_body(kFallbackLocale, "reseller_faults_notify.txt", c);
        const auto html = lookup_template_body(kFallbackLocale, "reseller_faults_notify.html", c);
        auto sent = send(settings_.notify_from_email, address, mail.subject, text, html);
        if (sent.ok()) {
          log_info(kNotifierLogTarget, "StatsNotifier: sent reseller own-faults notification",
                   {{"to", address}, {"reseller", *name}});
        } else {
          log_error(kNotifierLogTarget, "StatsNotifier: failed to send reseller own-faults email",
                    {{"error", sent.error()}, {"reseller", *name}});
        }
      }
    }
    // Reached after a failed query as well, so every member counts as notified whether or not a
    // mail went out.
    for (const auto& [uid, _] : members) notified.insert(uid);
  }
}

// Sends one reseller a single mail with the table of its customers. `users` supplies the account
// details for the table and `table_rows` the faults; the caller passes only customers of this
// reseller.
void StatsNotifier::mail_reseller_customers(const std::string& reseller, const std::vector<UserInfo>& users,
                                            const std::vector<AccountFaultRow>& table_rows,
                                            const ResellerNotifierSettings& s, const std::string& period_text) {
  // The address is looked up first, so no table or template is prepared for a mail that cannot be
  // sent.
  const std::string address = lookup_user_email(*panel_, reseller);
  if (address.empty()) {
    log_warn(kNotifierLogTarget, "StatsNotifier: no email found for reseller, skipping", {{"reseller", reseller}});
    return;
  }
  FaultUserMap user_map;
  // The tables look customers up by uid in this map; should a uid occur twice, the later entry
  // stays.
  for (const auto& user : users) user_map[static_cast<uint64_t>(user.uid)] = user;
  ResellerMail mail = reseller_mail("Tessorim: Resource faults for your users (" + subject_safe_name(reseller) + ")");
  TemplateContext& c = mail.context;
  c["TONAME"] = reseller;
  c["RESELLER_USERNAME"] = reseller;
  c["PERIOD"] = period_text;
  c["STATS"] = faults_text_table(table_rows, s.fault_kinds, &user_map);
  c["STATS_HTML"] = faults_html_table(table_rows, s.fault_kinds, &user_map);
  const auto text = lookup_template_body(kFallbackLocale, "reseller_notify.txt", c);
  const auto html = lookup_template_body(kFallbackLocale, "reseller_notify.html", c);
  auto sent = send(settings_.notify_from_email, address, mail.subject, text, html);
  if (sent.ok()) {
    log_info(kNotifierLogTarget, "StatsNotifier: sent reseller notification",
             {{"to", address}, {"reseller", reseller}, {"users", static_cast<uint64_t>(users.size())}});
  } else {
    log_error(kNotifierLogTarget, "StatsNotifier: failed to send reseller email",
              {{"error", sent.error()}, {"reseller", reseller}});
  }
}

// Queries each settings group once, resolves the faulty accounts through the panel in one call and
// splits them by reseller. No id list limits the query, as an account's reseller is known only
// after that lookup.
void StatsNotifier::notify_reseller_customers(int64_t now_ts, std::set<uint32_t>& notified) {
  for (const auto& group : group_resellers(reseller_candidates(false))) {
    // A plain reference: the lambda below cannot capture a structured
    // binding on every compiler the project builds with.
    const auto& members = group.second;
    const ResellerNotifierSettings& s = members.front().second;
    // Runs the group; every way out leaves the group's resellers notified.
    [&] {
      // Acts as the filter further down: accounts of resellers outside this group are dropped by
      // name.
      std::set<std::string> names;
      for (const auto& [uid, _] : members)
        if (auto name = username_for_uid(uid)) names.insert(*name);
      auto rows = query_account_faults(pool_, server_id_, s.notify_interval_reseller, window_end(now_ts),
                                       s.notify_min_faults_reseller, s.fault_kinds);
      if (!rows.ok()) {
        log_error(kNotifierLogTarget, "StatsNotifier: failed to query customer fault data for resellers",
                  {{"error", log_display(rows.error().display())}});
        // Leaves only the lambda, so the members are still marked and the next group still runs.
        return;
      }
      if (rows->empty() || names.empty()) return;
      std::vector<int64_t> ids;
      // Points into `rows`, which must stay unchanged while this map is in use. For a repeated id
      // the last row wins.
      std::unordered_map<int64_t, const AccountFaultRow*> by_id;
      for (const auto& row : *rows) {
        auto id_text = text_row_value(row, "id");
        if (!id_text) continue;
        auto id = parse_i64(*id_text);
        if (!id.ok()) continue;
        ids.push_back(*id);
        by_id[*id] = &row;
      }
      if (ids.empty()) return;
      auto lookup = panel_->user_info_sys(ids);
      if (!lookup.ok()) {
        log_warn(kNotifierLogTarget, "StatsNotifier: cpapi user lookup failed for reseller notification",
                 {{"error", lookup.error().message}});
        return;
      }
      for (const auto& missing : lookup->unresolved)
        log_warn(kNotifierLogTarget, "StatsNotifier: could not resolve UID for reseller notification",
                 {{"uid", missing.uid}, {"reason", missing.reason}});
      if (lookup->users.empty()) return;
      // Sorted by name, so mails go out in the order of reseller names. With "anna" in the group
      // and "bert" not, a customer of "bert" is left out here.
      std::map<std::string, std::vector<UserInfo>> by_reseller;
      for (const auto& user : lookup->users)
        if (names.count(user.reseller) != 0) by_reseller[user.reseller].push_back(user);
      const std::string period_text = format_duration(s.notify_interval_reseller);

      for (const auto& [reseller, users] : by_reseller) {
        std::vector<AccountFaultRow> table_rows;
        for (const auto& user : users)
          if (auto it = by_id.find(user.uid); it != by_id.end()) table_rows.push_back(*it->second);
        // No mail is sent with an empty table.
        if (table_rows.empty()) continue;
        mail_reseller_customers(reseller, users, table_rows, s, period_text);
      }
    }();
    for (const auto& [uid, _] : members) notified.insert(uid);
  }
}

}  // namespace tessorim
