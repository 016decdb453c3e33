// The domain names the control panel gives for the document roots of an
// owner's per-domain containers, asked in batches of owners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugins/helpers/cpapi_client.hpp"

namespace tessorim {

// Document root to domain name.
using DocrootNames = std::unordered_map<std::string, std::string>;

// The most helper runs ask at once.
inline constexpr size_t kDocrootChunk = 512;

// One user's (domain name, document root) pairs as a document-root map.
// Of two names for one root the one with fewer dots wins, then the
// bytewise smaller one.
DocrootNames build_docroot_names(const std::vector<std::pair<std::string, std::string>>& pairs);

class PanelDomainLookup {
 public:
  using UsernameLookup = std::function<std::optional<std::string>(uint32_t uid)>;
  using DocrootQuery = std::function<HelperResult<UserDocroots>(const std::vector<std::string>& users)>;

  // The system user database and the control-panel helper.
  PanelDomainLookup();
  PanelDomainLookup(UsernameLookup username_for_uid, DocrootQuery domain_docroots);

  // The names of one owner; empty (with a warning) when the owner has no
  // user name or the helper fails.
  DocrootNames domains_of_owner(uint32_t uid) const;
  // The names of many owners, one helper run per 512 of them; owners
  // without a user name, or of a failed run, are left out (warnings).
  std::unordered_map<uint32_t, DocrootNames> domains_of_owners(const std::vector<uint32_t>& uids) const;

 private:
  UsernameLookup username_for_uid_;
  DocrootQuery domain_docroots_;
};

}  // namespace tessorim
