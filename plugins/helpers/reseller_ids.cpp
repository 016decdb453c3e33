/*
 * Turns the panel's reseller names into a set of uids and says how far that set can be relied on.
 * resolve_reseller_uids asks the panel once, then passes each name to a lookup, which a caller may
 * first wrap with remembered_uid_lookup to spare repeated queries. The wrapper's memory lives
 * inside the returned function, not in this module.
 */
#include "plugins/helpers/reseller_ids.hpp"

#include <memory>
#include <string>
#include <unordered_map>

#include "core/log.hpp"
#include "core/users.hpp"

namespace tessorim {

namespace {
constexpr std::string_view kTarget = "tessorim_plugins::reseller_ids";
}  // namespace

UidLookup remembered_uid_lookup(UidLookup lookup, Clock& clock, std::chrono::seconds keep) {
  struct Answer {
    Result<uint32_t> uid;
    std::chrono::steady_clock::time_point at;
  };
  struct Memory {
    std::unordered_map<std::string, Answer> answers;
    std::chrono::steady_clock::time_point swept{};
  };
  // Held by shared pointer, so copies of the returned function use one memory. The clock is
  // captured by reference and must outlive them all.
  auto memory = std::make_shared<Memory>();
  return [lookup = std::move(lookup), &clock, keep, memory](std::string_view name) -> Result<uint32_t> {
    const auto now = clock.steady_now();
    // Names no longer asked for go once a while, so the memory stays the
    // size of the panel's list.
    if (now - memory->swept >= keep) {
      std::erase_if(memory->answers, [&](const auto& kept) { return now - kept.second.at >= keep; });
      memory->swept = now;
    }
    auto found = memory->answers.find(std::string(name));
    // The age is tested here too, because sweeps are only made once per `keep`. With 60 seconds, a
    // sweep at 60 spares an answer from second 10, yet at 75 it is too old and is looked up again.
    // A hit does not renew the time, so frequent use cannot keep an answer longer.
    if (found != memory->answers.end() && now - found->second.at < keep) return found->second.uid;
    Result<uint32_t> uid = lookup(name);
    // Failures are stored as well, so an unknown name costs one lookup per `keep`.
    memory->answers.insert_or_assign(std::string(name), Answer{uid, now});
    return uid;
  };
}

ResellerResolution resolve_reseller_uids(PanelApi& panel, const UidLookup& uid_for_name) {
  auto names = panel.resellers();
  if (!names.ok()) {
    log_warn(kTarget, "cpapi.get_resellers failed; disabling phantom-reseller filter",
             {{"error", log_display(names.error().message)}});
    return ResellerResolution::unavailable();
  }
  std::unordered_set<uint32_t> uids;
  uids.reserve(names.value().size());
  size_t failures = 0;
  for (const auto& name : names.value()) {
    auto uid = uid_for_name(name);
    if (uid.ok()) {
      uids.insert(uid.value());
    } else {
      ++failures;
      log_debug(kTarget, "reseller has no NSS entry, skipping in real-reseller set", {{"reseller", LogValue(name)}});
    }
  }
  // Needs at least one failure: an empty list from the panel is a usable empty set. If two of
  // three names resolve, the set is usable with those two.
  if (failures > 0 && uids.empty()) {
    log_warn(kTarget,
             "none of the resellers the panel reported could be resolved to a UID; treating the reseller set as "
             "unusable rather than empty",
             {{"names", LogValue(names.value().size())}});
    return ResellerResolution::unusable();
  }
  return ResellerResolution::usable(std::move(uids));
}

ResellerResolution resolve_reseller_uids(PanelApi& panel) {
  return resolve_reseller_uids(panel, [](std::string_view name) { return uid_for_username(name); });
}

}  // namespace tessorim
