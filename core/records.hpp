// The plain records that carry container counters, usage and vexator
// figures between the daemon's plugins. Fields are in declaration order;
// that order is also the array form the JSON reader accepts.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessorim {

// One container's line of the kernel container list.
struct ProcZelEntry {
  uint32_t id = 0;
  uint32_t reseller_id = 0;
  uint32_t parent_zep_id = 0;
  bool is_zep_aggregate = false;
  uint64_t cpu_usage = 0;
  uint64_t cpu_limit = 0;
  uint64_t cpu_max_limit = 0;
  uint64_t cpu_fault = 0;
  uint64_t mep = 0;
  uint64_t mep_limit = 0;
  uint64_t mem_usage = 0;
  uint64_t mem_limit = 0;
  uint64_t mem_fault = 0;
  uint64_t mep_fault = 0;  // after the memory fields, as the kernel lists it
  uint64_t io_usage = 0;
  uint64_t io_limit = 0;
  uint64_t io_fault = 0;
  uint64_t memphy = 0;
  uint64_t memphy_limit = 0;
  uint64_t memphy_fault = 0;
  uint64_t nproc = 0;
  uint64_t nproc_limit = 0;
  uint64_t nproc_fault = 0;
  uint64_t iops = 0;
  uint64_t iops_limit = 0;
  uint64_t iops_fault = 0;

  bool operator==(const ProcZelEntry&) const = default;
};

// One container's usage and faults over one tick.
struct ZelUsage {
  uint32_t zel_version = 0;
  double time = 0.0;
  bool has_changed_limits = false;
  bool has_changed_nproc = false;
  double cpu_usage = 0.0;
  uint64_t cpu_fault = 0;
  uint64_t mep = 0;
  uint64_t mep_fault = 0;
  double mem_usage = 0.0;
  uint64_t mem_fault = 0;
  uint64_t lep = 0;
  uint64_t lcpu = 0;
  uint64_t lmem = 0;
  uint64_t io = 0;  // the I/O limit (no "l" prefix, unlike the other limits)
  double io_usage = 0.0;
  uint64_t io_fault = 0;
  uint64_t lmemphy = 0;
  double memphy = 0.0;
  uint64_t memphy_fault = 0;
  uint64_t lnproc = 0;
  double nproc = 0.0;
  uint64_t nproc_fault = 0;
  uint64_t liops = 0;
  double iops = 0.0;
  uint64_t iops_fault = 0;

  bool operator==(const ZelUsage&) const = default;
};

// One container's usage over one aggregation period, shaped like a
// history row.
struct AggregatedZelUsage {
  uint32_t id = 0;
  uint32_t count = 0;
  double cpu = 0.0;
  int64_t cpu_limit = 0;
  int64_t cpu_fault = 0;
  double mep = 0.0;
  int64_t mep_limit = 0;
  int64_t mep_fault = 0;
  double io = 0.0;
  int64_t io_limit = 0;
  int64_t io_fault = 0;
  double mem = 0.0;
  int64_t mem_limit = 0;
  int64_t mem_fault = 0;
  int64_t created = 0;
  int64_t lmemphy = 0;
  double memphy = 0.0;
  int64_t memphy_fault = 0;
  int64_t lnproc = 0;
  int64_t nproc = 0;
  int64_t nproc_fault = 0;
  int64_t liops = 0;
  int64_t iops = 0;
  int64_t iops_fault = 0;

  bool operator==(const AggregatedZelUsage&) const = default;
};

// Which limits one user hit in a tick.
struct FaultInfo {
  uint32_t uid = 0;
  bool cpu_fault = false;
  bool mem_fault = false;
  bool io_fault = false;
  bool ep_fault = false;
  bool nproc_fault = false;
  bool iops_fault = false;

  bool operator==(const FaultInfo&) const = default;
};

// One uid-to-name pair of this server.
struct UserMapping {
  uint32_t uid = 0;
  std::string username;
  std::string server_id;

  bool operator==(const UserMapping&) const = default;
};

// One MySQL user's usage as the database vexator reports it.
struct DbVexEntry {
  std::string username;
  double cpu = 0.0;
  double read = 0.0;
  double write = 0.0;

  bool operator==(const DbVexEntry&) const = default;
};

// One user's vexator limits and usage for the monitoring metrics.
struct DbVexQmEntry {
  int64_t cpu_limit = 0;
  int64_t io_limit = 0;
  double cpu_usage = 0.0;
  int64_t io_usage = 0;

  bool operator==(const DbVexQmEntry&) const = default;
};

// The keyed collections the cycle record holds these records in.
using ProcZelMap = std::unordered_map<uint32_t, ProcZelEntry>;
using ZelUsageMap = std::unordered_map<uint32_t, ZelUsage>;
using AggregatedZelUsageMap = std::unordered_map<uint32_t, AggregatedZelUsage>;
using FaultMap = std::unordered_map<uint32_t, FaultInfo>;
using DbVexQmMap = std::unordered_map<uint32_t, DbVexQmEntry>;

// Sets `map[key]` to `value`, a new entry taking a node of `spare` (a map
// of the same kind no longer needed) when it has one: a table rebuilt every
// tick then reuses last tick's nodes instead of allocating them again. The
// entries come out in the same order as from insert_or_assign. Gives the
// entry's value in `map`.
template <typename Map>
typename Map::mapped_type& assign_reusing_node(Map& map, Map& spare, typename Map::key_type key,
                                               const typename Map::mapped_type& value) {
  if (spare.empty()) return map.insert_or_assign(key, value).first->second;
  // The key is sought once, by the insertion: a key already there (a
  // later row replacing an earlier one, which is rare) takes the value in
  // its place, and the node taken for it is let go.
  auto node = spare.extract(spare.begin());
  node.key() = key;
  node.mapped() = value;
  auto placed = map.insert(std::move(node));
  if (!placed.inserted) placed.position->second = value;
  return placed.position->second;
}

}  // namespace tessorim
