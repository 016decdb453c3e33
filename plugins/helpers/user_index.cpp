/*
 * Builds a map from user name to the domain and reseller in the panel's records, then answers
 * lookups from it by exact name.
 */
#include "plugins/helpers/user_index.hpp"

namespace tessorim {

void UserIndex::add(const UserInfo& record) {
  auto it = entries_.find(record.username);
  // With uid 1001 stored, a record of 1002 is dropped and one of 1000 replaces it. An equal uid
  // also replaces.
  if (it != entries_.end() && it->second.uid < record.uid) return;
  entries_.insert_or_assign(record.username, Entry{record.uid, record.domain, record.reseller});
}

const UserIndex::Entry* UserIndex::find(std::string_view username) const {
  // The map's transparent comparison takes the string_view without building a string. The pointer
  // belongs to the index.
  auto it = entries_.find(username);
  return it == entries_.end() ? nullptr : &it->second;
}

UserIndex index_users_by_name(const std::vector<UserInfo>& records) {
  UserIndex index;
  for (const UserInfo& record : records) index.add(record);
  return index;
}

std::optional<std::string> user_domain(const UserIndex& index, std::string_view username) {
  const UserIndex::Entry* e = index.find(username);
  if (e == nullptr) return std::nullopt;
  // An empty stored domain comes back as an empty string, which is distinct from none.
  return e->domain;
}

std::optional<std::string> user_reseller(const UserIndex& index, std::string_view username) {
  const UserIndex::Entry* e = index.find(username);
  if (e == nullptr) return std::nullopt;
  return e->reseller;
}

}  // namespace tessorim
