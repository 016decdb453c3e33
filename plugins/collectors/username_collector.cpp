/*
 * Fills the cycle record's users from a lister function chosen at construction, tagging each pair
 * with this server's id, or leaves the record untouched when collection is switched off.
 */
#include "plugins/collectors/username_collector.hpp"

#include <memory>

#include "core/log.hpp"
#include "core/users.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

UsernamesCollector::UsernamesCollector(std::string server_id, RegularUserLister lister, bool collect_usernames)
    : server_id_(std::move(server_id)), lister_(lister), enabled_(collect_usernames) {}

Status UsernamesCollector::execute(ZelData& data) {
  if (!enabled_) return {};
  std::vector<UserMapping> users;
  // The names can be moved out because the lister returns a fresh vector that lives until the loop
  // ends.
  for (auto& [uid, name] : lister_()) users.push_back(UserMapping{uid, std::move(name), server_id_});
  data.users = std::move(users);
  log_debug("tessorim_plugins::collectors", "UsernamesCollector: collected user mappings",
            {{"count", LogValue(data.users.size())}});
  return {};
}

std::unique_ptr<Plugin> make_usernames_collector(const BuiltinContext& context) {
  RegularUserLister lister = [] { return list_regular_users(); };
  return std::make_unique<UsernamesCollector>(context.config.server_id, lister, context.config.collect_usernames);
}

}  // namespace tessorim
