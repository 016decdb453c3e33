// The records of the control-panel helper's user replies ("user-info" and
// "user-info-sys"), and the record texts that name the other JSON
// documents the programs read with the same strict rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/record_texts.hpp"

namespace tessorim {

// One user as the control-panel helper describes it.
struct UserInfo {
  int64_t uid = 0;
  std::string username;
  std::string email;
  std::string domain;
  std::string locale;
  std::string reseller;
  std::string display_name;

  bool operator==(const UserInfo&) const = default;
};

// A uid the helper could not resolve, with its explanation.
struct UnresolvedUid {
  int64_t uid = 0;
  std::string reason;

  bool operator==(const UnresolvedUid&) const = default;
};

// The whole user reply: described users and unresolved uids, both in
// the helper's order.
struct UserLookupResult {
  std::vector<UserInfo> users;
  std::vector<UnresolvedUid> unresolved;

  bool operator==(const UserLookupResult&) const = default;
};

// The record texts of the documents read with the strict rules.
inline constexpr RecordTexts kDbAccessInfoTexts{"struct DbAccessInfo", "struct DbAccessInfo with 5 elements"};
inline constexpr RecordTexts kQmStatusTexts{"struct QmStatus", "struct QmStatus with 3 elements"};
inline constexpr RecordTexts kVexLimitsTexts{"struct VexLimits", "struct VexLimits with 4 elements"};
inline constexpr RecordTexts kPluginDescriptorTexts{"struct PluginDescriptor",
                                                    "struct PluginDescriptor with 5 elements"};
inline constexpr RecordTexts kStoredTimestampsTexts{"struct StoredTimestamps",
                                                    "struct StoredTimestamps with 2 elements"};
inline constexpr RecordTexts kZelLimitsTexts{"struct ZelLimits", "struct ZelLimits with 8 elements"};

// Reads the helper's standard output strictly: one UserLookupResult
// (object or array form), unknown members skipped, duplicate fields and
// trailing text refused. The error text ends with " at line L column C".
Result<UserLookupResult, std::string> read_user_lookup_result(std::string_view text);

// Same reader under the name the helper clients use.
inline Result<UserLookupResult, std::string> parse_user_lookup_result(std::string_view text) {
  return read_user_lookup_result(text);
}

}  // namespace tessorim
