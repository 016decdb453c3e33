// One reseller's notifier settings: its file
// "<plugin settings dir>/resellers.d/<reseller>_StatsNotifier.cfg", read
// afresh each time, or a record derived from the global settings.
#pragma once

#include <cstdint>
#include <string_view>

#include "plugins/notifier/fault_kind_switches.hpp"
#include "plugins/notifier/notifier_interval.hpp"
#include "plugins/notifier/notifier_settings.hpp"

namespace tessorim {

struct ResellerNotifierSettings {
  int64_t notify_min_faults_reseller = 1;
  int64_t notify_interval_reseller = kDefaultNotifyInterval;
  int64_t notify_min_faults_customer = 1;
  int64_t notify_interval_customer = kDefaultNotifyInterval;
  FaultKindSwitches fault_kinds;
  bool notify_reseller_on_customers_faults = false;
  bool notify_customers_on_faults = false;
  bool notify_reseller_on_total_faults = false;

  bool operator==(const ResellerNotifierSettings&) const = default;
};

// The reseller file switch rule: on for y, 1, on, yes or true, trimmed,
// in any case.
bool reseller_switch_on(std::string_view value);

// The record of a reseller without a file: the global minimums and
// intervals (minimums copied as they are, 0 and below included), the
// global kinds; the reseller switches follow notify_reseller, the
// customers switch notify_reseller_customers.
ResellerNotifierSettings reseller_settings_fallback(const StatsNotifierSettings& global);

// True when a reseller name can be a file name inside resellers.d: not
// empty, not "." or "..", without "/" and NUL.
bool reseller_name_usable(std::string_view reseller);

// The reseller's settings from its file. A file that cannot be read, and a
// name that cannot be a file name (reseller_name_usable), give `fallback`
// unchanged without a message. A file without any key switches everything
// off. Absent keys take their own defaults; the two intervals go through
// check_intervals (reseller as "admin", customer as "user").
ResellerNotifierSettings read_reseller_notifier_config(std::string_view plugin_config_dir, std::string_view reseller,
                                                       const ResellerNotifierSettings& fallback);

// True when "<dir>/resellers.d" lists an entry whose name ends in
// "_StatsNotifier.cfg" (case-sensitive, of any type); false when it
// cannot be listed.
bool reseller_settings_present(std::string_view plugin_config_dir);

}  // namespace tessorim
