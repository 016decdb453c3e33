// The containers a reseller may see in a tool: its users' uids, its own
// uid and its reseller-level container.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/helpers/helper_output.hpp"
#include "plugins/helpers/reseller_ids.hpp"

namespace tessorim::cli {

// Asks the control panel for a reseller's user names.
using ResellerUsersLookup = std::function<HelperResult<std::vector<std::string>>(std::string_view reseller)>;

// The uid of each of the reseller's users that resolves (in the panel's
// order; a failing panel counts as no users), then the reseller's own uid
// and its container id, each unless already listed. When the reseller's
// name does not resolve, neither of the last two is added.
std::vector<uint64_t> reseller_allowed_ids(std::string_view reseller, bool use_big_uids,
                                           const ResellerUsersLookup& reseller_users, const UidLookup& uid_for_name);
// The same through the control-panel helper and the system user database.
std::vector<uint64_t> reseller_allowed_ids(std::string_view reseller, bool use_big_uids);

}  // namespace tessorim::cli
