/*
 * Turns one reseller's settings file into a complete settings record. There are three outcomes:
 * the caller's fallback when the name or file is unusable, a record with everything off when the
 * file has no keys, and otherwise a record built from the keys alone. The fallback itself is
 * derived from the global settings, and callers build it once and pass it in for each reseller. A
 * separate check looks only at file names in the directory and never opens a file.
 */
#include "plugins/notifier/reseller_settings.hpp"

#include <optional>
#include <string>
#include <tuple>

#include "core/files.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"
#include "plugins/notifier/notifier_cfg_file.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kResellerFileSuffix = "_StatsNotifier.cfg";

// Keeps an absent key (nullopt) apart from a key with an empty value. The view refers to text held
// by `cfg`, which must outlive it.
std::optional<std::string_view> cfg_value(const NotifierCfg& cfg, const char* key) {
  auto it = cfg.find(key);
  if (it == cfg.end()) return std::nullopt;
  return std::string_view(it->second);
}

// An absent key means off, not the global value: a file that sets only NOTIFY_CPU turns the other
// kinds off.
bool cfg_switch(const NotifierCfg& cfg, const char* key) {
  auto v = cfg_value(cfg, key);
  return v && reseller_switch_on(*v);
}

// Absent, unreadable, zero and negative minimums are all 1.
int64_t cfg_minimum(const NotifierCfg& cfg, const char* key) {
  auto v = cfg_value(cfg, key);
  if (!v) return 1;
  // Trimming comes first, so " 5 " counts as 5.
  auto n = parse_i64(trim_unicode(*v));
  return n.ok() && n.value() > 0 ? n.value() : 1;
}

}  // namespace

// Lowers only A to Z by hand, which keeps the result independent of the process locale. " On "
// becomes "on" and is on; "2" and an empty value are off.
bool reseller_switch_on(std::string_view value) {
  std::string lower(trim_unicode(value));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "y" || lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

// Admin values stand in for the reseller and user values for its customers. As notify_reseller
// feeds two switches, a reseller without a file has both reseller mails on or both off.
ResellerNotifierSettings reseller_settings_fallback(const StatsNotifierSettings& global) {
  ResellerNotifierSettings r;
  r.notify_min_faults_reseller = global.notify_min_faults_admin;
  r.notify_interval_reseller = global.notify_interval_admin;
  r.notify_min_faults_customer = global.notify_min_faults_user;
  r.notify_interval_customer = global.notify_interval_user;
  r.fault_kinds = global.fault_kinds;
  r.notify_reseller_on_customers_faults = global.notify_reseller;
  r.notify_customers_on_faults = global.notify_reseller_customers;
  r.notify_reseller_on_total_faults = global.notify_reseller;
  return r;
}

bool reseller_name_usable(std::string_view reseller) {
  return !reseller.empty() && reseller != "." && reseller != ".." && reseller.find('/') == std::string_view::npos &&
         reseller.find('\0') == std::string_view::npos;
}

ResellerNotifierSettings read_reseller_notifier_config(std::string_view plugin_config_dir, std::string_view reseller,
                                                       const ResellerNotifierSettings& fallback) {
  // The name comes from the control panel: one that is no plain file name
  // would reach outside resellers.d, so it is treated as having no file.
  if (!reseller_name_usable(reseller)) return fallback;
  // With the directory "/conf/" and the reseller "bob" this gives
  // "/conf/resellers.d/bob_StatsNotifier.cfg".
  const std::string path = std::string(without_trailing_slashes(plugin_config_dir)) + "/resellers.d/" +
                           std::string(reseller) + std::string(kResellerFileSuffix);
  auto cfg = read_notifier_cfg_file(path);
  if (!cfg) return fallback;

  // Starts from the struct's defaults, not from `fallback`: once a file has been read, the global
  // settings no longer count.
  ResellerNotifierSettings r;
  if (cfg->empty()) {
    std::tie(r.notify_interval_reseller, r.notify_interval_customer) = check_intervals(std::nullopt, std::nullopt);
    return r;
  }
  r.fault_kinds.cpu = cfg_switch(*cfg, "NOTIFY_CPU");
  r.fault_kinds.io = cfg_switch(*cfg, "NOTIFY_IO");
  r.fault_kinds.iops = cfg_switch(*cfg, "NOTIFY_IOPS");
  r.fault_kinds.memory = cfg_switch(*cfg, "NOTIFY_MEMORY");
  r.fault_kinds.ep = cfg_switch(*cfg, "NOTIFY_EP");
  r.fault_kinds.nproc = cfg_switch(*cfg, "NOTIFY_NPROC");
  // The order matters on both sides: reseller interval first, customer interval second.
  std::tie(r.notify_interval_reseller, r.notify_interval_customer) =
      check_intervals(cfg_value(*cfg, "NOTIFY_INTERVAL_RESELLER"), cfg_value(*cfg, "NOTIFY_INTERVAL_CUSTOMER"));
  r.notify_reseller_on_customers_faults = cfg_switch(*cfg, "NOTIFY_RESELLER_ON_CUSTOMERS_FAULTS");
  r.notify_customers_on_faults = cfg_switch(*cfg, "NOTIFY_CUSTOMERS_ON_FAULTS");
  r.notify_reseller_on_total_faults = cfg_switch(*cfg, "NOTIFY_RESELLER_ON_TOTAL_FAULTS");
  r.notify_min_faults_reseller = cfg_minimum(*cfg, "NOTIFY_MIN_FAULTS_RESELLER");
  r.notify_min_faults_customer = cfg_minimum(*cfg, "NOTIFY_MIN_FAULTS_CUSTOMER");
  return r;
}

bool reseller_settings_present(std::string_view plugin_config_dir) {
  const std::string dir = std::string(without_trailing_slashes(plugin_config_dir)) + "/resellers.d";
  auto names = list_dir(dir);
  if (!names.ok()) return false;
  for (const std::string& entry : names.value()) {
    const std::string name = utf8_lossy(entry);
    // The length test must come first: for a shorter name the unsigned subtraction would wrap and
    // substr would throw. A name that is the suffix alone also matches.
    if (name.size() >= kResellerFileSuffix.size() &&
        std::string_view(name).substr(name.size() - kResellerFileSuffix.size()) == kResellerFileSuffix)
      return true;
  }
  return false;
}

}  // namespace tessorim
