// The cycle record: built once by the tick loop and handed to every
// plugin run. Plugins communicate only through it. Shared fields are
// reference-counted immutable snapshots: a writer builds a new one and
// swaps it in; a reader may keep its own reference past the tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/records.hpp"

namespace tessorim {

// One per-domain container: its document root, the control panel's
// domain name for it and the owning account.
struct DomainEntry {
  std::string docroot;
  std::optional<std::string> domain_name;
  uint32_t owner_uid = 0;

  bool operator==(const DomainEntry&) const = default;
};

// Key of the per-domain usage maps: (owner uid, domain container id).
using DomainUsageKey = std::pair<uint32_t, uint32_t>;

struct DomainUsageKeyHash {
  size_t operator()(const DomainUsageKey& key) const noexcept {
    return std::hash<uint64_t>{}((static_cast<uint64_t>(key.first) << 32) | key.second);
  }
};

using UidSet = std::unordered_set<uint32_t>;
using DomainOwnerMap = std::unordered_map<uint32_t, DomainEntry>;
using DomainUsageMap = std::unordered_map<DomainUsageKey, ZelUsage, DomainUsageKeyHash>;
using DomainAggregatedUsageMap = std::unordered_map<DomainUsageKey, AggregatedZelUsage, DomainUsageKeyHash>;

// Shared snapshots. Never null in a ZelData: they start as empty
// collections, and writers install new ones with std::make_shared.
using SharedUidSet = std::shared_ptr<const UidSet>;
using SharedDomainOwnerMap = std::shared_ptr<const DomainOwnerMap>;
using SharedZelUsageMap = std::shared_ptr<const ZelUsageMap>;
using SharedDomainUsageMap = std::shared_ptr<const DomainUsageMap>;

// The cycle record. Every field starts empty, 0 or false, and keeps its
// value from tick to tick until a plugin replaces it.
struct ZelData {
  std::vector<UserMapping> users;
  std::vector<DbVexEntry> dbvex_data;
  SharedUidSet domain_map = std::make_shared<const UidSet>();
  SharedDomainOwnerMap domain_owners = std::make_shared<const DomainOwnerMap>();
  ProcZelMap stats;
  ProcZelMap old_stats;
  SharedUidSet reseller_uids = std::make_shared<const UidSet>();
  ProcZelMap reseller_stats;
  ProcZelMap old_reseller_stats;
  SharedZelUsageMap zel_usages_5s = std::make_shared<const ZelUsageMap>();
  AggregatedZelUsageMap zel_usage;
  SharedDomainUsageMap domain_usages_5s = std::make_shared<const DomainUsageMap>();
  DomainAggregatedUsageMap domain_usage;
  DbVexQmMap dbvex_data_for_qm;
  FaultMap faults;
  uint64_t totalHz = 0;
  int64_t timestamp = 0;
  int64_t old_timestamp = 0;
  uint32_t ZEL_VERSION = 0;
  uint32_t procs = 0;
  bool zel_usage_ready = false;
  bool first_tick = false;
  // True on a tick whose container reading failed: the record still holds
  // the last good reading, whose usage has already been counted, so the
  // analysis adds nothing new. Set by the container collector on every run.
  bool reading_failed = false;
};

}  // namespace tessorim
