// The customer step of a notifier run: which owners' customers are due,
// grouped by equal fault settings, their faults, and one mail per covered
// user.
#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_set>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/notifications.hpp"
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

// The key of a customer group: minimum, interval and the six kinds.
using GroupKey = std::tuple<int64_t, int64_t, bool, bool, bool, bool, bool, bool>;

// Holds just the settings customer_batch() reads. Two resellers with minimum 5, interval 86400 and
// equal kinds share one pair of queries even if their other settings differ. A setting that starts
// to affect the batch must be added here, or owners with different values would be merged.
GroupKey customer_group_key(const ResellerNotifierSettings& s) {
  const auto& k = s.fault_kinds;
  return {s.notify_min_faults_customer, s.notify_interval_customer, k.cpu, k.io, k.iops, k.memory, k.ep, k.nproc};
}

// The account fault columns and the per-domain count of the same kind.
struct KindColumn {
  const char* column;
  // A pointer to member, so reduce_by_domain_faults() can read the matching count of any domain
  // without a branch for each kind.
  std::optional<int64_t> DomainFaultCounts::*count;
};
// Names are compared exactly, including case. A column not listed here passes through the
// reduction unchanged.
constexpr KindColumn kKindColumns[] = {
    {"CPUf", &DomainFaultCounts::cpu},     {"VMemF", &DomainFaultCounts::vmem}, {"PMemF", &DomainFaultCounts::pmem},
    {"EPf", &DomainFaultCounts::ep},       {"NprocF", &DomainFaultCounts::nproc}, {"IOf", &DomainFaultCounts::io},
    {"IOPSf", &DomainFaultCounts::iops},
};

// The locale becomes a directory name in the template path, so only ASCII letters, digits and "_"
// pass: "pt_BR" is usable, while "pt-BR", "../x" and an empty text are not and lead to the
// fallback locale.
bool locale_usable(std::string_view locale) {
  if (locale.empty()) return false;
  for (char c : locale) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A missing column reads as an empty text, which lets a mail without an account row be filled by
// the same code.
std::string column_text(const TextRow& row, std::string_view name) { return text_row_value(row, name).value_or(""); }

nlohmann::json domain_fault_object(const DomainFaultRow& row) {
  nlohmann::json o = nlohmann::json::object();
  o["domain"] = row.domain;
  const auto& f = row.faults;
  const std::pair<const char*, const std::optional<int64_t>*> counts[] = {
      {"cpuf", &f.cpu}, {"vmemf", &f.vmem}, {"pmemf", &f.pmem}, {"epf", &f.ep},
      {"nprocf", &f.nproc}, {"iof", &f.io}, {"iopsf", &f.iops}};
  // A kind without a count leaves its key out instead of writing 0, so a template can tell "not
  // counted" from "none". The limits below are always present.
  for (const auto& [name, value] : counts)
    if (value->has_value()) o[name] = **value;
  const auto& l = row.limits;
  o["lcpu"] = l.cpu;
  o["lvmem"] = l.vmem;
  o["lpmem"] = l.pmem;
  o["lep"] = l.ep;
  o["lnproc"] = l.nproc;
  o["lio"] = l.io;
  o["liops"] = l.iops;
  return o;
}

}  // namespace

// Gives each uid once, account rows first in their order, then uids known only from domains. Rows
// 1001, 1002, 1001 with domains of 1002 and 1003 give 1001, 1002, 1003. Rows whose id is absent or
// not a number are skipped.
std::vector<int64_t> collect_fault_uids(const std::vector<AccountFaultRow>& rows, const DomainFaultMap& domains) {
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  for (const auto& row : rows) {
    auto id = text_row_value(row, "id");
    if (!id) continue;
    auto n = parse_i64(*id);
    if (n.ok() && seen.insert(*n).second) out.push_back(*n);
  }
  for (const auto& [uid, _] : domains)
    if (seen.insert(uid).second) out.push_back(uid);
  return out;
}

// Takes the faults already listed per domain out of the account's figures, so the mail does not
// count them twice. With CPUf at 10 and domains with 4 and 3 CPU faults, the account keeps 3. The
// order and number of columns stay the same.
AccountFaultRow reduce_by_domain_faults(const AccountFaultRow& row, const std::vector<DomainFaultRow>& domains) {
  AccountFaultRow out;
  for (const auto& [name, value] : row) {
    const KindColumn* kind = nullptr;
    for (const auto& k : kKindColumns)
      if (name == k.column) kind = &k;
    // Stays empty until some domain has a count of this kind, and the column is then copied as it
    // is. A count of 0 is different: the sum becomes 0 and the value is rewritten as a number.
    std::optional<int64_t> sum;
    if (kind != nullptr)
      for (const auto& d : domains)
        if (const auto& c = d.faults.*(kind->count)) sum = sum.value_or(0) + *c;
    if (!sum) {
      out.emplace_back(name, value);
      continue;
    }
    auto v = parse_i64(value);
    // An unreadable value counts as 0, and the result never goes below "0": an account value of 5
    // with a domain sum of 8 gives "0".
    const int64_t diff = (v.ok() ? *v : 0) - *sum;
    out.emplace_back(name, diff < 1 ? "0" : std::to_string(diff));
  }
  return out;
}

// Collects the owners whose customers are due: resellers by uid, and 0 for the administrator's own
// users.
std::vector<CustomerCandidate> StatsNotifier::customer_candidates() {
  auto names = panel_->resellers();
  if (!names.ok()) {
    log_warn(kNotifierLogTarget, "StatsNotifier: failed to get reseller list", {{"error", names.error().message}});
    // This also skips the administrator's candidate. No times are stamped for a run without
    // candidates, so whoever was due is not held back by it.
    return {};
  }
  std::vector<CustomerCandidate> candidates;
  const ResellerNotifierSettings fallback = reseller_settings_fallback(settings_);
  for (const auto& name : *names) {
    auto uid = uid_for_username(name);
    // A reseller name without a system uid is passed over, since times are stored by uid.
    if (!uid.ok()) continue;
    ResellerNotifierSettings s = read_reseller_notifier_config(plugin_dir_, name, fallback);
    const auto it = state_.stored.users.find(*uid);
    // An owner with no stored time is handed to due() as -1.0.
    const double last = it == state_.stored.users.end() ? -1.0 : it->second;
    if (s.notify_customers_on_faults && due(last, s.notify_interval_customer))
      candidates.push_back({static_cast<int64_t>(*uid), s});
  }
  if (settings_.notify_customer) {
    const auto it = state_.stored.users.find(0);
    const double last = it == state_.stored.users.end() ? -1.0 : it->second;
    if (due(last, settings_.notify_interval_user)) {
      // The administrator's settings are recast in the reseller form: the user-level minimum and
      // interval fill the customer fields. From here on owner 0 is grouped and queried like any
      // reseller.
      ResellerNotifierSettings own = fallback;
      own.notify_min_faults_customer = settings_.notify_min_faults_user;
      own.notify_interval_customer = settings_.notify_interval_user;
      own.fault_kinds = settings_.fault_kinds;
      own.notify_customers_on_faults = true;
      own.notify_reseller_on_total_faults = false;
      own.notify_reseller_on_customers_faults = false;
      own.notify_min_faults_reseller = settings_.notify_min_faults_admin;
      own.notify_interval_reseller = settings_.notify_interval_admin;
      candidates.push_back({0, own});
    }
  }
  return candidates;
}

// Each query may fail on its own and leaves its half of the batch empty, so the other half can
// still be mailed. If both fail the batch is empty and the caller skips it. Neither query is given
// the owners, so the results can include users of other owners; batch_covers() filters them out
// later.
CustomerBatch StatsNotifier::customer_batch(const std::vector<int64_t>& owners, const ResellerNotifierSettings& s,
                                            int64_t now_ts, const std::optional<std::set<std::string>>& all_resellers) {
  CustomerBatch batch;
  batch.interval = s.notify_interval_customer;
  batch.all_resellers = all_resellers;
  for (int64_t owner : owners) {
    if (owner == 0) {
      batch.include_own_users = true;
    } else if (auto name = username_for_uid(static_cast<uint32_t>(owner))) {
      // Users name their reseller by text, so the scope holds names. An owner whose uid no longer
      // has a name is left out, which can leave the scope empty.
      batch.reseller_scope.insert(*name);
    }
  }
  // Both queries use the same interval, window end, minimum and kinds. This must stay so, because
  // the domain counts are later subtracted from the account counts.
  auto domains = query_domain_faults(pool_, server_id_, s.notify_interval_customer, window_end(now_ts),
                                     s.notify_min_faults_customer, s.fault_kinds);
  if (domains.ok()) {
    batch.domains = std::move(*domains);
  } else {
    log_error(kNotifierLogTarget,
              "StatsNotifier: failed to query per-domain fault data; sending account-level notifications only",
              {{"error", log_display(domains.error().display())}});
  }
  auto rows = query_account_faults(pool_, server_id_, s.notify_interval_customer, window_end(now_ts),
                                   s.notify_min_faults_customer, s.fault_kinds);
  if (rows.ok()) {
    batch.rows = std::move(*rows);
  } else {
    log_error(kNotifierLogTarget,
              "StatsNotifier: failed to query fault data for users; sending per-domain notifications only",
              {{"error", log_display(rows.error().display())}});
  }
  return batch;
}

// Handles each group as a unit: stamp its owners, query once, then mail. Owners are stamped before
// anything is sent, so the interval runs from the attempt and not from a delivered mail.
void StatsNotifier::run_customer_notifications(int64_t now_ts) {
  std::map<GroupKey, std::vector<CustomerCandidate>> groups;
  for (const auto& c : customer_candidates()) groups[customer_group_key(c.settings)].push_back(c);
  if (groups.empty()) return;

  // No value means the list is unknown, which is not the same as an empty list. Without it the
  // administrator's own users cannot be told from resellers' customers.
  std::optional<std::set<std::string>> all_resellers;
  auto again = panel_->resellers();
  if (again.ok()) {
    all_resellers.emplace(again->begin(), again->end());
  } else {
    log_warn(kNotifierLogTarget,
             "StatsNotifier: failed to get reseller list; deferring admin's own-user customer notifications this run",
             {{"error", again.error().message}});
  }

  for (const auto& [key, members] : groups) {
    std::vector<int64_t> owners;
    // With the list unknown, owner 0 is left out before the stamping below and so stays due, while
    // resellers in the same group go ahead.
    for (const auto& c : members)
      if (c.owner != 0 || all_resellers) owners.push_back(c.owner);
    if (owners.empty()) continue;
    const double now = now_seconds();
    // A failed query, lookup or mail later on does not undo this, so these owners wait out a full
    // interval before the next try.
    for (int64_t owner : owners) state_.stored.users[owner] = now;
    // Any member's settings would do, since all members of a group agree on the fields the batch
    // uses. This holds even if the first member is the owner just left out.
    const CustomerBatch batch = customer_batch(owners, members.front().settings, now_ts, all_resellers);
    if (batch.rows.empty() && batch.domains.empty()) continue;
    notify_customers(batch);
  }
}

namespace {

// The batch's account rows by their "id" read as a signed decimal; rows
// without a readable id are left out.
std::unordered_map<int64_t, const AccountFaultRow*> rows_by_uid(const std::vector<AccountFaultRow>& rows) {
  std::unordered_map<int64_t, const AccountFaultRow*> by_uid;
  for (const auto& row : rows) {
    auto id = text_row_value(row, "id");
    if (!id) continue;
    auto n = parse_i64(*id);
    // The map points into the given rows, so they must outlive it and stay unchanged. If an id
    // occurs twice, the later row wins.
    if (n.ok()) by_uid[*n] = &row;
  }
  return by_uid;
}

// Whether the batch covers the user: a customer of a reseller in scope, or
// one of the administrator's own users (no known reseller) when included.
bool batch_covers(const CustomerBatch& batch, const UserInfo& user) {
  // The empty name is ruled out first, so a user without a reseller can only be covered as one of
  // the administrator's own.
  const bool by_reseller = !user.reseller.empty() && batch.reseller_scope.count(user.reseller) != 0;
  // With the list {"res1"}, a user whose reseller is empty or "other" counts as the
  // administrator's own, and one of "res1" does not. Without a list nobody does.
  const bool own = batch.include_own_users && batch.all_resellers && batch.all_resellers->count(user.reseller) == 0;
  return by_reseller || own;
}

// Whether the user can be mailed: not opted out by the marker in the home
// folder and with an address; each refusal is logged.
bool customer_reachable(const UserInfo& user) {
  // A user whose home folder cannot be found is not treated as opted out and goes on to the
  // address check.
  if (auto home = home_dir_for_username(user.username); home && notifications_disabled_for_home(*home)) {
    log_info(kNotifierLogTarget, "StatsNotifier: customer opted out of notifications (marker present), skipping",
             {{"uid", user.uid}, {"username", user.username}});
    return false;
  }
  if (user.email.empty()) {
    log_warn(kNotifierLogTarget, "StatsNotifier: user has no email, skipping customer notification",
             {{"uid", user.uid}, {"username", user.username}});
    return false;
  }
  return true;
}

// What fills a customer's mail besides the locale's own definitions.
struct CustomerMailFacts {
  // These are references only, so the facts must not outlive the values they were built from.
  const UserInfo& user;
  const TextRow& account_row;
  const std::vector<DomainFaultRow>& domains;
  const std::string& period_text;
  const std::string& host_name;
  const std::string& login_url;
};

TemplateContext customer_template_context(const LocaleDefines& defines, const CustomerMailFacts& facts) {
  // The locale's definitions go in first, so a definition with the same name as one of the values
  // below is overwritten by the value.
  TemplateContext context = template_context_from_defines(defines);
  context["TONAME"] = facts.user.display_name.empty() ? facts.user.username : facts.user.display_name;
  context["DOMAIN"] = facts.user.domain;
  context["PERIOD"] = facts.period_text;
  context["HOSTNAME"] = facts.host_name;
  context["LOGIN_URL"] = facts.login_url;
  const std::pair<const char*, const char*> counts[] = {{"cpuf", "CPUf"},   {"vmemf", "VMemF"}, {"pmemf", "PMemF"},
                                                        {"epf", "EPf"},     {"nprocf", "NprocF"}, {"iof", "IOf"},
                                                        {"iopsf", "IOPSf"}};
  // The first name is the template's variable, the second the row's column; they differ in case.
  for (const auto& [var, column] : counts) fault_count_text(context, var, column_text(facts.account_row, column));
  // Copied under their own names, and case matters: "lio" and "lIO" are two separate values.
  for (const char* name : {"lcpu", "lvmem", "lpmem", "lep", "lnproc", "lio", "liops", "aCPU", "aVMem", "aPMem",
                           "aIO", "lCPU", "lVMem", "lPMem", "lIO"})
    context[name] = column_text(facts.account_row, name);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : facts.domains) list.push_back(domain_fault_object(d));
  // Set even when there are no domains, so a template can loop over it without checking that it
  // exists.
  context["domain_faults"] = std::move(list);
  return context;
}

}  // namespace

// Looks up all the faulting uids in one call and filters afterwards, because a user's reseller is
// known only from the lookup's answer.
void StatsNotifier::notify_customers(const CustomerBatch& batch) {
  if (batch.rows.empty() && batch.domains.empty()) return;
  // Reached when none of the batch's owners could be turned into a name and the administrator is
  // not among them. The caller has already stamped their times, so the loss is logged as an error.
  if (batch.reseller_scope.empty() && !batch.include_own_users) {
    const uint64_t account_faults = batch.rows.size();
    const uint64_t domain_faults = batch.domains.size();
    emit_tagged_({{"feature", "domain_zel"}}, [&] {
      log_error(kNotifierLogTarget,
                "StatsNotifier: faults to report but no recipient resolved; notifications dropped and the cooldown "
                "already spent",
                {{"account_faults", account_faults}, {"domain_faults", domain_faults}});
    });
    return;
  }
  const std::vector<int64_t> uids = collect_fault_uids(batch.rows, batch.domains);
  auto lookup = panel_->user_info_sys(uids);
  if (!lookup.ok()) {
    log_warn(kNotifierLogTarget, "StatsNotifier: cpapi user lookup failed", {{"error", lookup.error().message}});
    // A failed lookup drops the whole batch, whereas single unresolved uids below cost only their
    // own mails.
    return;
  }
  for (const auto& missing : lookup->unresolved)
    log_warn(kNotifierLogTarget, "StatsNotifier: could not resolve UID for customer notification",
             {{"uid", missing.uid}, {"reason", missing.reason}});
  if (lookup->users.empty()) return;

  const std::unordered_map<int64_t, const AccountFaultRow*> by_uid = rows_by_uid(batch.rows);
  const std::string period_text = format_duration(batch.interval);
  for (const auto& user : lookup->users) {
    if (!batch_covers(batch, user) || !customer_reachable(user)) continue;
    const auto row_it = by_uid.find(user.uid);
    const AccountFaultRow* account = row_it == by_uid.end() ? nullptr : row_it->second;
    const auto dom_it = batch.domains.find(user.uid);
    // A shared empty list gives the reference below something lasting to bind to, and keeps both
    // branches from copying the vector.
    static const std::vector<DomainFaultRow> kNoDomains;
    const std::vector<DomainFaultRow>& domains = dom_it == batch.domains.end() ? kNoDomains : dom_it->second;
    // Guarantees notify_customer() at least one of an account row and a domain list.
    if (account == nullptr && domains.empty()) continue;
    notify_customer(user, account, domains, period_text);
  }
}

// Expects a user already found reachable. The account may be null when only domains had faults,
// and the domains may be empty when only the account did.
void StatsNotifier::notify_customer(const UserInfo& user, const AccountFaultRow* account,
                                    const std::vector<DomainFaultRow>& domains, const std::string& period_text) {
  if (!domains.empty()) {
    log_debug(kNotifierLogTarget, "StatsNotifier: domain faults to notify",
              {{"uid", user.uid},
               {"username", user.username},
               {"to", user.email},
               {"account_faulted", account != nullptr},
               {"domains", static_cast<uint64_t>(domains.size())},
               {"faults", domain_faults_log_text(domains)}});
  }

  std::string login_url;
  if (!user.domain.empty()) {
    auto url = panel_->login_url(user.domain);
    // The built address is used both when the call fails and when it succeeds without a URL. A
    // user without a domain gets an empty login URL.
    login_url = url.ok() && url->has_value() ? **url : "http://" + user.domain + ":2083";
  }
  const std::string locale = locale_usable(user.locale) ? user.locale : std::string(kFallbackLocale);

  // Stays empty when there is no account row, so the account figures are read as empty texts and
  // only the domain list carries data.
  TextRow template_row;
  if (account != nullptr)
    template_row = template_fault_row(domains.empty() ? *account : reduce_by_domain_faults(*account, domains));

  const LocaleDefines defines = read_locale_defines(std::string(paths::kEmailsDefaultDir) + "/" + locale);
  const TemplateContext context = customer_template_context(
      defines, CustomerMailFacts{user, template_row, domains, period_text, host_name_, login_url});
  const auto text = lookup_template_body(locale, "user_notify.txt", context);
  const auto html = lookup_template_body(locale, "user_notify.html", context);
  const std::string subject =
      notification_subject(defines, "Resource usage warning for " + subject_safe_name(user.domain));

  // The sender is chosen in steps: the address of the user's reseller if the panel lists that
  // reseller, then the configured sender, then the administrator's address. A failed list or a
  // reseller without an address simply moves on to the next step.
  std::string sender;
  if (!user.reseller.empty()) {
    auto listed = panel_->resellers();
    if (listed.ok() && std::find(listed->begin(), listed->end(), user.reseller) != listed->end())
      sender = lookup_user_email(*panel_, user.reseller);
  }
  if (sender.empty()) sender = !settings_.notify_from_email.empty() ? settings_.notify_from_email : admin_recipient();

  // A failure is logged and not passed on, so the remaining customers of the batch still get their
  // mails.
  auto sent = send(sender, user.email, subject, text, html);
  if (sent.ok()) {
    log_info(kNotifierLogTarget, "StatsNotifier: sent customer notification",
             {{"to", user.email}, {"uid", user.uid}, {"domain", user.domain}, {"from", sender}});
  } else {
    log_error(kNotifierLogTarget, "StatsNotifier: failed to send customer email",
              {{"error", sent.error()}, {"to", user.email}, {"uid", user.uid}});
  }
}

}  // namespace tessorim
