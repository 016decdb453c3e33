/*
 * Turns the accounts read from the snapshot into the ones to print, working in place on vectors
 * the caller owns. Usernames are the link between the steps: MySQL figures, administrators, scope
 * and filters are all matched by name, so fill_usernames has to run before select_accounts.
 * Selection moves accounts out of the ordered vector, which should not be read afterwards.
 * hide_mysql belongs after the selection, since merging would set the figures again.
 */
#include "cli/top/top_view.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "core/json/json_writer.hpp"

namespace tessorim::top {

// Both ends of the range are kept. With small uids and the range 1000 to 60000, id 500 goes, 1000
// stays, and 1000000005 stays because it is above the ceiling.
void drop_outside_uid_range(std::vector<TopUser>& users, bool hide_outside, bool use_big_uids, uint32_t uid_min,
                            uint32_t uid_max) {
  if (!hide_outside) return;
  const uint32_t ceiling = use_big_uids ? kBigUidCeiling : kSmallUidCeiling;
  std::erase_if(users, [&](const TopUser& u) { return u.id <= ceiling && (u.id < uid_min || u.id > uid_max); });
}

PanelUsers panel_users_from(const UserLookupResult& reply) {
  PanelUsers panel;
  panel.reserve(reply.users.size());
  for (const UserInfo& info : reply.users) {
    // Checked before the cast, which would otherwise wrap: 4294968296 would become uid 1000 and
    // rename that account.
    if (info.uid < 0 || info.uid > std::numeric_limits<uint32_t>::max()) continue;
    // An empty username is stored as it is, unlike the other two, so that fill_usernames can see
    // it and fall back to the system name.
    panel.insert_or_assign(static_cast<uint32_t>(info.uid),
                           PanelUser{info.username, info.domain.empty() ? kNoName : info.domain,
                                     info.reseller.empty() ? kNoName : info.reseller});
  }
  return panel;
}

// A name already in the snapshot wins over both tables. The "N/A" given last is a marker that
// later steps test for.
void fill_usernames(std::vector<TopUser>& users, const PanelUsers& panel, const RegularUserNames& system_names) {
  for (TopUser& u : users) {
    if (!u.username.empty()) continue;
    if (auto p = panel.find(u.id); p != panel.end() && !p->second.username.empty()) {
      u.username = p->second.username;
    } else if (auto s = system_names.find(u.id); s != system_names.end()) {
      u.username = s->second;
    } else {
      u.username = kNoName;
    }
  }
}

Scope reseller_scope(std::string_view reseller, const std::vector<std::string>& users) {
  Scope scope;
  scope.kind = Scope::Kind::Names;
  scope.names.reserve(users.size() + 1);
  scope.names.insert(users.begin(), users.end());
  scope.names.emplace(reseller);
  return scope;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

enum class Key { Cpu, Io, Iops, Ep, Mem, Pno, MysqlCpu, MysqlIo };

// Two words differ from the figures they select: "pmem" orders by mem and "nproc" by pno. "cpu"
// needs no test because it is the fallback.
Key key_of(std::string_view order_by) {
  const std::string word = lower(order_by);
  if (word == "io") return Key::Io;
  if (word == "iops") return Key::Iops;
  if (word == "ep") return Key::Ep;
  if (word == "pmem") return Key::Mem;
  if (word == "nproc") return Key::Pno;
  if (word == "mysql_cpu") return Key::MysqlCpu;
  if (word == "mysql_io") return Key::MysqlIo;
  return Key::Cpu;
}

double key_value(const TopUser& user, Key key, const vexmon::VexFiguresByUser& vexmon,
                 const RegularUserNames& system_names) {
  switch (key) {
    case Key::Cpu:
      return user.usage.cpu.all;
    case Key::Io:
      return user.usage.io.all;
    case Key::Iops:
      return user.usage.iops;
    case Key::Ep:
      return user.usage.ep;
    case Key::Mem:
      return user.usage.mem;
    case Key::Pno:
      return user.usage.pno;
    case Key::MysqlCpu:
    case Key::MysqlIo:
      break;
  }
  if (vexmon.empty()) return 0.0;
  std::string_view name = user.username;
  // The view points into the account or the name table, both of which outlive the lookup.
  if (name.empty()) {
    auto s = system_names.find(user.id);
    name = s == system_names.end() ? std::string_view() : std::string_view(s->second);
  }
  auto it = vexmon.find(std::string(name));
  if (it == vexmon.end()) return 0.0;
  return key == Key::MysqlCpu ? it->second.cpu : it->second.io;
}

// Greater first; NaN is lower than every number and equal to itself, so
// the order stays a strict weak one.
bool key_greater(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace

double sort_key(const TopUser& user, std::string_view order_by, const vexmon::VexFiguresByUser& vexmon,
                const RegularUserNames& system_names) {
  return key_value(user, key_of(order_by), vexmon, system_names);
}

// Keys are computed once per account and sorted with their index, so whole records are not
// shuffled during the sort. Keys 3, 7, 7 give the indices 1, 2, 0.
void order_accounts(std::vector<TopUser>& users, std::string_view order_by, const vexmon::VexFiguresByUser& vexmon,
                    const RegularUserNames& system_names) {
  if (users.size() < 2) return;
  const Key key = key_of(order_by);
  std::vector<std::pair<double, size_t>> keys;
  keys.reserve(users.size());
  for (size_t i = 0; i < users.size(); ++i) keys.emplace_back(key_value(users[i], key, vexmon, system_names), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return key_greater(a.first, b.first); });
  std::vector<TopUser> sorted;
  sorted.reserve(users.size());
  // Each index occurs once, so no account is moved from twice.
  for (const auto& k : keys) sorted.push_back(std::move(users[k.second]));
  users = std::move(sorted);
}

void merge_mysql(TopUser& user, const vexmon::VexFiguresByUser& vexmon, std::string_view mode,
                 const VexLimitsByUser& limits) {
  // An account the vexator does not list takes the same path with default-built figures.
  static const vexmon::UserVexFigures kAbsent;
  auto found = vexmon.find(user.username);
  const vexmon::UserVexFigures& stats = found == vexmon.end() ? kAbsent : found->second;
  if (mode == "all") {
    user.limit.cpu.mysql = "-";
    user.limit.io.mysql = "-";
    // std::min would return a NaN first argument, so NaN is replaced by the total. With a total of
    // 20, a figure of 30 becomes 20 and 5 stays 5.
    const auto capped = [](double figure, double all) { return std::isnan(figure) ? all : std::min(figure, all); };
    user.usage.cpu.mysql = json_number(capped(stats.cpu, user.usage.cpu.all));
    user.usage.io.mysql = json_number(capped(stats.io, user.usage.io.all));
  } else {
    // Without a usable entry the limits keep what the snapshot held.
    if (auto l = limits.find(user.username); l != limits.end() && !l->second.error) {
      user.limit.cpu.mysql = json_number(l->second.cpu.value_or(0.0));
      // A limit of 512 KiB becomes 524288 bytes, and a missing one counts as 0.
      user.limit.io.mysql = json_number(l->second.io.value_or(0.0) * 1024.0);
    }
    user.usage.cpu.mysql = json_number(stats.cpu);
    user.usage.io.mysql = json_number(stats.io);
  }
  // The snapshot's own restriction is replaced either way. An empty cause or "-" means none; a
  // cause of "cpu" reads "Violated the cpu limit".
  if (stats.cause_of_restrict.empty() || stats.cause_of_restrict == "-") {
    user.restricted = false;
    user.restriction.reset();
  } else {
    user.restricted = true;
    user.restriction = Restriction{stats.time_of_restrict, "Violated the " + stats.cause_of_restrict + " limit"};
  }
}

namespace {

// The marker is excluded first, so filtering for "N" or "N/A" does not pick accounts without a
// known value.
bool contains(std::string_view field, std::string_view text) {
  return field != kNoName && field.find(text) != std::string_view::npos;
}

// An unnamed account gets "N/A" for both fields even if the snapshot had values; otherwise only
// empty fields are filled.
void complete_domain_and_reseller(TopUser& u, const PanelUsers& panel) {
  if (u.username == kNoName) {
    u.domain = kNoName;
    u.reseller = kNoName;
    return;
  }
  auto p = panel.find(u.id);
  if (u.domain.empty()) u.domain = p != panel.end() ? p->second.domain : kNoName;
  if (u.reseller.empty()) u.reseller = p != panel.end() ? p->second.reseller : kNoName;
}

}  // namespace

// Skipped accounts do not count towards the maximum, as the cut looks only at those already taken.
std::vector<TopUser> select_accounts(std::vector<TopUser>& ordered, const Selection& s) {
  const Cli& cli = *s.cli;
  std::vector<TopUser> out;
  for (TopUser& u : ordered) {
    // The cut comes before the next append, so a limit of 0 prints none.
    if (out.size() >= cli.max) break;
    if (!cli.domains) u.domains.clear();
    if (s.admins->contains(u.username)) continue;
    if (s.scope->kind == Scope::Kind::Uid && u.id != s.scope->uid) continue;
    if (s.scope->kind == Scope::Kind::Names && !s.scope->names.contains(u.username)) continue;
    // Completed before the filters, so that a domain known only to the panel can match.
    complete_domain_and_reseller(u, *s.panel);
    if (cli.domain && !contains(u.domain, *cli.domain)) continue;
    if (cli.username && !contains(u.username, *cli.username)) continue;
    // Done last, so only accounts that will be printed are merged.
    if (s.mysql_in_use) merge_mysql(u, *s.vexmon, s.mode, *s.limits);
    out.push_back(std::move(u));
  }
  return out;
}

void name_resellers(std::vector<nlohmann::json>& resellers, const RegularUserNames& system_names,
                    const std::optional<std::string>& for_reseller) {
  for (nlohmann::json& r : resellers) {
    if (!r.is_object()) continue;
    auto id = r.find("id");
    if (id == r.end() || !id->is_number_integer()) continue;
    // Unsigned values skip the sign test, because a very large one read as int64_t could look
    // negative.
    if (!id->is_number_unsigned() && id->get<int64_t>() < 0) continue;
    const uint64_t container = id->get<uint64_t>();
    // Ids from the ceiling up are shifted down to the uid: 1000000500 and 500 both name uid 500.
    const uint64_t uid = container >= kSmallUidCeiling ? container - kSmallUidCeiling : container;
    // An id whose uid does not fit 32 bits names nobody, rather than the
    // user its low bits would pick.
    auto s = uid <= std::numeric_limits<uint32_t>::max() ? system_names.find(static_cast<uint32_t>(uid))
                                                         : system_names.end();
    r["name"] = s == system_names.end() ? std::string(kNoName) : s->second;
  }
  if (!for_reseller) return;
  std::erase_if(resellers, [&](const nlohmann::json& r) {
    if (!r.is_object()) return true;
    auto name = r.find("name");
    // The type is tested before get_ref, which throws when the value is not a string.
    return name == r.end() || !name->is_string() || name->get_ref<const std::string&>() != *for_reseller;
  });
}

// Null rather than 0, because both writers leave out a null share.
void hide_mysql(std::vector<TopUser>& users) {
  for (TopUser& u : users) {
    u.usage.cpu.mysql = nullptr;
    u.usage.io.mysql = nullptr;
    u.limit.cpu.mysql = nullptr;
    u.limit.io.mysql = nullptr;
    u.restricted = false;
    u.restriction.reset();
  }
}

}  // namespace tessorim::top
