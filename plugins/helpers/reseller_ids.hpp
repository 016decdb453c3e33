// The set of uids of the real resellers, as the control panel names them,
// which the container collector uses to tell real reseller containers from
// the phantom ones the host creates for its own purposes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "plugins/helpers/panel_api.hpp"

namespace tessorim {

// The outcome of one resolution of the reseller set.
struct ResellerResolution {
  enum class Kind {
    // `uids` is the complete set of real resellers (possibly empty).
    Usable,
    // The panel named resellers but none of them has a uid.
    Unusable,
    // The panel did not answer.
    Unavailable,
  };

  Kind kind = Kind::Unavailable;
  std::unordered_set<uint32_t> uids;  // meaningful for Usable only

  static ResellerResolution usable(std::unordered_set<uint32_t> uids) { return {Kind::Usable, std::move(uids)}; }
  static ResellerResolution unusable() { return {Kind::Unusable, {}}; }
  static ResellerResolution unavailable() { return {Kind::Unavailable, {}}; }
  bool operator==(const ResellerResolution&) const = default;
};

// Looks a user name up in the system user database.
using UidLookup = std::function<Result<uint32_t>(std::string_view name)>;

// A lookup that remembers each name's answer (or failure) for `keep`. The
// reseller names are resolved on every tick, and each lookup in the user
// database is a scan of the password file, or a request to a directory
// service that may be slow: two hundred resellers on a host of ten
// thousand accounts would cost the tick a million lines read. An account
// created or removed is seen within `keep`, as the panel's own answer is.
UidLookup remembered_uid_lookup(UidLookup lookup, Clock& clock,
                                std::chrono::seconds keep = std::chrono::seconds(60));

// Asks the panel for the reseller names and maps each to its uid. Never
// fails: a panel error gives Unavailable (one warning), names without an
// account are left out (one debug line each), and a list of which no name
// resolves gives Unusable (one warning).
ResellerResolution resolve_reseller_uids(PanelApi& panel, const UidLookup& uid_for_name);
// The same with the system user database.
ResellerResolution resolve_reseller_uids(PanelApi& panel);

}  // namespace tessorim
