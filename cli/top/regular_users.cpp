/*
 * Builds the uid-to-name map from the host's list of regular users.
 */
#include "cli/top/regular_users.hpp"

#include "core/users.hpp"

namespace tessorim::top {

RegularUserNames regular_user_names_from(const std::vector<std::pair<uint32_t, std::string>>& users) {
  RegularUserNames names;
  names.reserve(users.size());
  // try_emplace leaves a present uid alone: (1000, "a") followed by (1000, "b") keeps "a".
  for (const auto& [uid, name] : users) names.try_emplace(uid, name);
  return names;
}

RegularUserNames regular_user_names() { return regular_user_names_from(list_regular_users()); }

}  // namespace tessorim::top
