/*
 * Builds the list of ids a reseller may see from two injected lookups, one for its user names and
 * one for uids. The shorter overload supplies the real lookups, so the rules live in one place.
 */
#include "cli/frame/reseller_access.hpp"

#include <algorithm>

#include "core/reseller_container.hpp"
#include "core/users.hpp"
#include "plugins/helpers/cpapi_client.hpp"

namespace tessorim::cli {

std::vector<uint64_t> reseller_allowed_ids(std::string_view reseller, bool use_big_uids,
                                           const ResellerUsersLookup& reseller_users, const UidLookup& uid_for_name) {
  std::vector<uint64_t> ids;
  auto users = reseller_users(reseller);
  if (users.ok()) {
    // Names that do not resolve are skipped, and uids are appended without a duplicate check.
    for (const auto& name : users.value())
      if (auto uid = uid_for_name(name); uid.ok()) ids.push_back(uid.value());
  }
  // Covers the case of a panel that lists the reseller among its own users: its uid is then
  // already present.
  auto add_once = [&ids](uint64_t id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  if (auto uid = uid_for_name(reseller); uid.ok()) {
    add_once(uid.value());
    add_once(reseller_container_id(uid.value(), use_big_uids));
  }
  return ids;
}

std::vector<uint64_t> reseller_allowed_ids(std::string_view reseller, bool use_big_uids) {
  return reseller_allowed_ids(
      reseller, use_big_uids, [](std::string_view name) { return helpers::get_reseller_users(name); },
      [](std::string_view name) { return uid_for_username(name); });
}

}  // namespace tessorim::cli
