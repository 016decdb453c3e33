// The top viewer's steps on the values a run has gathered: the id range,
// the account names, the caller's scope, the order, the MySQL merge, the
// selection with its filters and cut, and the resellers. Pure functions:
// every host read and helper call happens before them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/top/regular_users.hpp"
#include "cli/top/top_cli.hpp"
#include "cli/top/top_records.hpp"
#include "core/helper_replies.hpp"
#include "plugins/helpers/vex_helper.hpp"
#include "plugins/helpers/vexmon_sources.hpp"

namespace tessorim::top {

inline constexpr const char* kNoName = "N/A";

// The highest id the id range applies to: accounts above it always stay.
inline constexpr uint32_t kSmallUidCeiling = 1000000000;
inline constexpr uint32_t kBigUidCeiling = 2147483647;

// Removes the accounts whose id is at most the ceiling (by `use_big_uids`)
// and outside [uid_min, uid_max]; does nothing unless `hide_outside`.
// The rest keep their order.
void drop_outside_uid_range(std::vector<TopUser>& users, bool hide_outside, bool use_big_uids, uint32_t uid_min,
                            uint32_t uid_max);

// What the control panel says of one uid; an empty domain or reseller is
// stored as "N/A".
struct PanelUser {
  std::string username;
  std::string domain;
  std::string reseller;
};
using PanelUsers = std::unordered_map<uint32_t, PanelUser>;

// The table of a "user-info-sys" reply; a uid listed twice keeps its later
// entry, uids outside the 32-bit range match no account.
PanelUsers panel_users_from(const UserLookupResult& reply);

// Gives every account without a username the panel's name for its id
// when that is not empty, else the system name, else "N/A".
void fill_usernames(std::vector<TopUser>& users, const PanelUsers& panel, const RegularUserNames& system_names);

// Which accounts the caller may see.
struct Scope {
  enum class Kind { Every, Uid, Names };
  Kind kind = Kind::Every;
  uint32_t uid = 0;
  std::unordered_set<std::string> names;
};

// A reseller's scope: its users' names with its own name added.
Scope reseller_scope(std::string_view reseller, const std::vector<std::string>& users);

// The key an account is ordered by (`order_by` in any case; an unknown
// word orders by cpu): "mysql_cpu" and "mysql_io" read the vexator data
// of the account's username (its system name when the username is
// empty), 0 without an entry.
double sort_key(const TopUser& user, std::string_view order_by, const vexmon::VexFiguresByUser& vexmon,
                const RegularUserNames& system_names);

// Sorts the accounts by sort_key, greatest first; equal keys keep their
// order, and a key that is NaN orders after every number.
void order_accounts(std::vector<TopUser>& users, std::string_view order_by, const vexmon::VexFiguresByUser& vexmon,
                    const RegularUserNames& system_names);

// Sets one account's MySQL usage, limits and restriction from the
// vexator's figures for its username. Mode "all": limits "-" and usage at
// most the account's total; any other mode: the helper's limits (io in
// KiB turned into bytes) when it has an entry without an error, usage as
// the vexator measured it. Figures that are not finite become null.
void merge_mysql(TopUser& user, const vexmon::VexFiguresByUser& vexmon, std::string_view mode,
                 const VexLimitsByUser& limits);

// What the selection needs besides the ordered accounts.
struct Selection {
  const Cli* cli = nullptr;
  const Scope* scope = nullptr;
  const std::unordered_set<std::string>* admins = nullptr;
  const PanelUsers* panel = nullptr;
  bool mysql_in_use = false;
  const vexmon::VexFiguresByUser* vexmon = nullptr;
  std::string_view mode;
  const VexLimitsByUser* limits = nullptr;
};

// Walks the ordered accounts and returns those to print, at most
// `--max` of them (none for 0): domains dropped without `--domains`,
// administrators and accounts outside the scope skipped, domain and
// reseller completed, the `--domain` and `--username` filters applied
// (bytes, never matching "N/A"), and the MySQL figures merged when in use.
std::vector<TopUser> select_accounts(std::vector<TopUser>& ordered, const Selection& selection);

// Names every reseller object with a non-negative integer "id" after the
// system name of its uid ("N/A" without one); with `for_reseller` keeps
// only the objects so named.
void name_resellers(std::vector<nlohmann::json>& resellers, const RegularUserNames& system_names,
                    const std::optional<std::string>& for_reseller);

// What --hide-mysql leaves of the printed accounts: no MySQL figures, no
// restriction.
void hide_mysql(std::vector<TopUser>& users);

}  // namespace tessorim::top
