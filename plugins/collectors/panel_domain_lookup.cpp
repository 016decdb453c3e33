/*
 * Turns owner uids into document-root-to-domain-name maps. A uid is first resolved to a user name,
 * the panel is asked by that name, and the (name, docroot) pairs in the reply are reduced to one
 * name per root by build_docroot_names. Both steps go through the stored function objects, so the
 * class itself keeps no state between calls. Failures are logged and never returned as errors.
 */
#include "plugins/collectors/panel_domain_lookup.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/users.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::domain_registry";
constexpr std::string_view kNoPasswd = "no passwd entry; cannot resolve domain names";
constexpr std::string_view kLookupFailed = "panel domain lookup failed; domains stay unnamed this refresh";

// Whether `candidate` should replace `existing` as a root's name.
bool better_name(const std::string& candidate, const std::string& existing) {
  const auto dots = [](const std::string& s) { return std::count(s.begin(), s.end(), '.'); };
  const auto a = dots(candidate), b = dots(existing);
  if (a != b) return a < b;
  return candidate < existing;  // bytewise; a proper prefix is smaller
}

// A user missing from a successful reply gives an empty map, the same as a user with no pairs.
DocrootNames names_for(const UserDocroots& reply, const std::string& user) {
  auto it = reply.find(user);
  if (it == reply.end()) return {};
  return build_docroot_names(it->second);
}

}  // namespace

DocrootNames build_docroot_names(const std::vector<std::pair<std::string, std::string>>& pairs) {
  DocrootNames names;
  for (const auto& [name, docroot] : pairs) {
    auto [it, inserted] = names.try_emplace(docroot, name);
    if (!inserted && better_name(name, it->second)) it->second = name;
  }
  return names;
}

PanelDomainLookup::PanelDomainLookup()
    : PanelDomainLookup([](uint32_t uid) { return username_for_uid(uid); },
                        [](const std::vector<std::string>& users) { return helpers::get_domain_docroots(users); }) {}

PanelDomainLookup::PanelDomainLookup(UsernameLookup username_for_uid, DocrootQuery domain_docroots)
    : username_for_uid_(std::move(username_for_uid)), domain_docroots_(std::move(domain_docroots)) {}

DocrootNames PanelDomainLookup::domains_of_owner(uint32_t uid) const {
  auto user = username_for_uid_(uid);
  if (!user) {
    log_warn(kTarget, kNoPasswd, {{"uid", LogValue(uid)}});
    return {};
  }
  auto reply = domain_docroots_({*user});
  if (!reply.ok()) {
    log_warn(kTarget, kLookupFailed,
             {{"uid", LogValue(uid)}, {"username", LogValue(*user)}, {"error", log_display(reply.error().message)}});
    return {};
  }
  return names_for(reply.value(), *user);
}

// An owner whose run succeeded has an entry even when it has no domains, so a caller can tell "no
// names" from "could not be asked", which domains_of_owner cannot show.
std::unordered_map<uint32_t, DocrootNames> PanelDomainLookup::domains_of_owners(
    const std::vector<uint32_t>& uids) const {
  std::vector<std::pair<uint32_t, std::string>> owners;
  owners.reserve(uids.size());
  for (uint32_t uid : uids) {
    auto user = username_for_uid_(uid);
    if (!user) {
      log_warn(kTarget, kNoPasswd, {{"uid", LogValue(uid)}});
      continue;
    }
    owners.emplace_back(uid, std::move(*user));
  }
  std::unordered_map<uint32_t, DocrootNames> out;
  // With 1100 owners the runs cover 0 to 511, 512 to 1023 and 1024 to 1099. A failed run loses
  // only its own owners; the loop goes on with the next chunk.
  for (size_t begin = 0; begin < owners.size(); begin += kDocrootChunk) {
    const size_t end = std::min(owners.size(), begin + kDocrootChunk);
    std::vector<std::string> names;
    names.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) names.push_back(owners[i].second);
    auto reply = domain_docroots_(names);
    if (!reply.ok()) {
      log_warn(kTarget, kLookupFailed,
               {{"owners", LogValue(names.size())}, {"error", log_display(reply.error().message)}});
      continue;
    }
    for (size_t i = begin; i < end; ++i) out[owners[i].first] = names_for(reply.value(), owners[i].second);
  }
  return out;
}

}  // namespace tessorim
