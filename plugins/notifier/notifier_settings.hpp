// The fault notifier's global settings, read once at start from the
// lower-case notifier names in the daemon settings' raw map (where the
// start-up has merged StatsNotifier.cfg).
#pragma once

#include <cstdint>
#include <string>

#include "core/config.hpp"
#include "plugins/helpers/panel_api.hpp"
#include "plugins/notifier/fault_kind_switches.hpp"
#include "plugins/notifier/notifier_interval.hpp"

namespace tessorim {

struct StatsNotifierSettings {
  bool notify_admin = false;
  bool notify_customer = false;
  bool notify_reseller = false;
  bool notify_reseller_customers = false;
  FaultKindSwitches fault_kinds;
  int64_t notify_min_faults_admin = 1;
  int64_t notify_min_faults_user = 1;
  int64_t notify_interval_admin = kDefaultNotifyInterval;
  int64_t notify_interval_user = kDefaultNotifyInterval;
  // Empty means none.
  std::string notify_from_email;
  std::string email_admin;

  bool operator==(const StatsNotifierSettings&) const = default;
};

// The global switch rule: on for TRUE, YES, 1 or Y in any case.
bool global_switch_on(std::string_view value);

// The settings from `config.raw`. Customer and reseller notifications are
// switched off (with a warning each) when the control-panel helper is
// missing; an empty sender takes the panel's administrator address when
// an audience is on. Never fails; bad values take their defaults.
StatsNotifierSettings read_notifier_settings(const Config& config, PanelApi& panel);

}  // namespace tessorim
