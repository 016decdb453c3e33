// Whether the notifier's settings let customer notifications reach one
// account: decided from the settings files and two control-panel questions
// for root in the host's namespace, asked of the settings reader program
// for every other caller.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "plugins/helpers/helper_runner.hpp"

namespace tessorim::statsnotifier {

// What the decision reads and runs; the host's fixed paths by default.
struct PermissionSources {
  std::filesystem::path global_settings;  // StatsNotifier.cfg
  std::filesystem::path resellers_dir;    // resellers.d
  std::string cpapi_helper;
  std::string configs_reader;
  static PermissionSources host();
};

// The decision for user name `username`; `host_root` selects the
// administrator route. Errors are the texts the tool replies with.
Result<bool, std::string> notifications_allowed(std::string_view username, bool host_root,
                                                const PermissionSources& sources, HelperRunner& runner);

// The reseller of a "user-info-sys" reply: the first user's `reseller`, or
// "root" for a reply that is unusable, lists no user or an empty reseller.
std::string reseller_from_reply(std::string_view reply);

// The logins of an "admins" reply, or none when it is not an array of texts.
std::optional<std::vector<std::string>> admins_from_reply(std::string_view reply);

}  // namespace tessorim::statsnotifier
