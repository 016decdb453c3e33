/*
 * Builds the settings struct from the raw map, one group of fields at a time. Small readers fetch
 * a text by name and turn it into a switch or a number, with a default when the key is absent. The
 * order matters: the helper check may clear the customer and reseller switches, and the sender
 * lookup afterwards depends on what is left on. The panel is asked only when its answer can change
 * the result.
 */
#include "plugins/notifier/notifier_settings.hpp"

#include <optional>
#include <string_view>
#include <tuple>

#include "core/log.hpp"
#include "core/texts/numbers.hpp"
#include "plugins/notifier/notifier_log.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kNoHelperCustomer =
    "notify_customer is enabled but cpapi helper is not available at "
    "/usr/share/tessorim3/scripts/tessorim-cpapi-helper; customer notifications disabled";
constexpr std::string_view kNoHelperReseller =
    "notify_reseller is enabled but cpapi helper is not available at "
    "/usr/share/tessorim3/scripts/tessorim-cpapi-helper; reseller notifications disabled";

// The view points into config.raw, so the settings copy it into strings of their own.
std::optional<std::string_view> raw_value(const Config& config, const char* name) {
  auto it = config.raw.find(name);
  if (it == config.raw.end()) return std::nullopt;
  return std::string_view(it->second);
}

// The fallback covers an absent key alone; a present but empty or unknown value reads as off even
// when the fallback is true.
bool read_switch(const Config& config, const char* name, bool fallback = false) {
  auto v = raw_value(config, name);
  return v ? global_switch_on(*v) : fallback;
}

int64_t read_minimum(const Config& config, const char* name) {
  auto v = raw_value(config, name);
  if (!v) return 1;
  auto n = parse_i64(*v);
  return n.ok() ? n.value() : 1;
}

}  // namespace

bool global_switch_on(std::string_view value) {
  std::string upper(value);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper == "TRUE" || upper == "YES" || upper == "1" || upper == "Y";
}

StatsNotifierSettings read_notifier_settings(const Config& config, PanelApi& panel) {
  StatsNotifierSettings s;
  s.notify_admin = read_switch(config, "notify_admin");
  s.notify_customer = read_switch(config, "notify_customer");
  s.notify_reseller = read_switch(config, "notify_reseller");
  // Takes its default from notify_customer as configured, before the helper check can clear it, so
  // it can stay on while customer notifications end up off.
  s.notify_reseller_customers = read_switch(config, "notify_reseller_customers", s.notify_customer);

  if ((s.notify_customer || s.notify_reseller) && !panel.helper_exists()) {
    if (s.notify_customer) log_warn(kNotifierLogTarget, kNoHelperCustomer);
    if (s.notify_reseller) log_warn(kNotifierLogTarget, kNoHelperReseller);
    // Cleared after both warnings, which test these same flags.
    s.notify_customer = false;
    s.notify_reseller = false;
  }

  s.fault_kinds.cpu = read_switch(config, "notify_cpu");
  s.fault_kinds.io = read_switch(config, "notify_io");
  s.fault_kinds.iops = read_switch(config, "notify_iops");
  s.fault_kinds.memory = read_switch(config, "notify_memory");
  s.fault_kinds.ep = read_switch(config, "notify_ep");
  s.fault_kinds.nproc = read_switch(config, "notify_nproc");

  s.notify_min_faults_admin = read_minimum(config, "notify_min_faults_admin");
  s.notify_min_faults_user = read_minimum(config, "notify_min_faults_user");

  std::tie(s.notify_interval_admin, s.notify_interval_user) =
      check_intervals(raw_value(config, "notify_interval_admin"), raw_value(config, "notify_interval_user"));

  if (auto from = raw_value(config, "notify_from_email")) s.notify_from_email = std::string(*from);
  // An explicitly empty sender is looked up like an absent one. If the lookup fails or finds no
  // address, the sender stays empty and nothing is logged here.
  if (s.notify_from_email.empty() && (s.notify_admin || s.notify_customer || s.notify_reseller)) {
    auto address = panel.admin_email();
    if (address.ok() && address.value()) s.notify_from_email = *address.value();
  }

  if (auto email = raw_value(config, "email_admin")) s.email_admin = std::string(*email);
  return s;
}

}  // namespace tessorim
