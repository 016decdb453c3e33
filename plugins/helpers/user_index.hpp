// The control panel's domain and reseller of each user name, built from
// the panel's user records so a report can name the domain and reseller
// of an account that has no record under its own uid.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/helper_replies.hpp"

namespace tessorim {

// User name (byte for byte, case-sensitive) to the record's domain and
// reseller. The index owns copies of the texts.
class UserIndex {
 public:
  struct Entry {
    int64_t uid = 0;  // the record the pair came from
    std::string domain;
    std::string reseller;
  };

  // Files the record's pair under its user name. Of two records with one
  // name the lower uid wins, so the result never depends on list order.
  void add(const UserInfo& record);
  // The entry of exactly this name, or null.
  const Entry* find(std::string_view username) const;
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// The index of every record, in list order.
UserIndex index_users_by_name(const std::vector<UserInfo>& records);

// The stored domain or reseller of the whole name; none when the name is
// not in the index (no trimming, no case folding).
std::optional<std::string> user_domain(const UserIndex& index, std::string_view username);
std::optional<std::string> user_reseller(const UserIndex& index, std::string_view username);

}  // namespace tessorim
