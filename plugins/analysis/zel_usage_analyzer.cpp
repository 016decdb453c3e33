#include "plugins/analysis/zel_usage_analyzer.hpp"

#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "plugins/analysis/zel_usage_calc.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::analyzers";

const ProcZelEntry* find_row(const ProcZelMap& map, uint32_t id) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

bool has_any_fault(const ZelUsage& u) {
  return u.cpu_fault != 0 || u.mep_fault != 0 || u.io_fault != 0 || u.mem_fault != 0 || u.memphy_fault != 0 ||
         u.nproc_fault != 0 || u.iops_fault != 0;
}

// Owners whose account row is taken from their ZEP's aggregate row: they
// have registered domains, an aggregate row, are not real resellers, and
// their ZEP holds nothing but their own container and their domains.
UidSet aggregate_owners(const ZelData& data) {
  UidSet candidates;
  if (data.reseller_stats.empty()) return candidates;
  const UidSet& real_resellers = *data.reseller_uids;
  const DomainOwnerMap& domains = *data.domain_owners;
  for (const auto& [domain_id, entry] : domains) {
    const uint32_t owner = entry.owner_uid;
    if (data.reseller_stats.count(owner) == 0) continue;
    if (!real_resellers.empty() && real_resellers.count(owner) != 0) continue;
    candidates.insert(owner);
  }
  if (candidates.empty()) return candidates;

  UidSet with_foreign_members;
  for (const auto& [id, row] : data.stats) {
    const uint32_t zep = row.parent_zep_id;
    if (zep == 0 || candidates.count(zep) == 0) continue;
    if (id == 0 || row.is_zep_aggregate || id == zep) continue;
    auto domain = domains.find(id);
    if (domain != domains.end() && domain->second.owner_uid == zep) continue;
    with_foreign_members.insert(zep);
  }
  for (uint32_t owner : with_foreign_members) candidates.erase(owner);
  return candidates;
}

// The account usage map of one tick, given its entries in order. The map
// is sized for the reading's rows, so the same entries in the same order
// into a map sized alike put every entry in the same place: while the
// entries come as they did into last tick's map, they overwrite its
// values, none sought, unlinked or linked again. At the first entry out of
// step (or a reading of another size) the entries so far and all later
// ones go into a fresh map on last tick's nodes, as they would have
// without it.
class AccountMapBuilder {
 public:
  using Order = std::vector<std::pair<uint32_t, ZelUsage*>>;

  // `last` is last tick's map when nothing else holds it, else null;
  // `order` the entries it holds in their order, which this rewrites.
  AccountMapBuilder(std::shared_ptr<ZelUsageMap> last, size_t last_rows, Order& order, size_t rows)
      : map_(std::move(last)), order_(order), rows_(rows) {
    if (map_ && last_rows == rows) return;
    if (!map_) map_ = std::make_shared<ZelUsageMap>();
    restart();
  }

  // Sets the entry of `id` to `u` (a later one for the same id wins).
  void put(uint32_t id, const ZelUsage& u) {
    if (in_place_) {
      if (next_ < order_.size() && order_[next_].first == id) {
        *order_[next_++].second = u;
        return;
      }
      restart();
    }
    order_.emplace_back(id, &assign_reusing_node(*map_, spare_, id, u));
  }

  // The map of the entries put.
  std::shared_ptr<ZelUsageMap> finish() {
    if (in_place_ && next_ != order_.size()) restart();
    return std::move(map_);
  }

 private:
  // Leaves the in-place writing: the entries put so far go, in their
  // order, into a fresh map sized for the reading, each in the node that
  // already holds its value (a node keeps its place in memory, so `order_`
  // still points at them); the other nodes are spare.
  void restart() {
    ZelUsageMap last = std::move(*map_);
    *map_ = ZelUsageMap();
    map_->reserve(rows_);
    const size_t kept = in_place_ ? next_ : 0;
    in_place_ = false;
    for (size_t i = 0; i < kept; ++i) {
      // An id put twice moved with its first entry, holding the later value.
      auto node = last.extract(order_[i].first);
      if (!node.empty()) map_->insert(std::move(node));
    }
    order_.resize(kept);
    spare_ = std::move(last);
  }

  std::shared_ptr<ZelUsageMap> map_;
  Order& order_;
  size_t rows_;
  bool in_place_ = true;
  size_t next_ = 0;
  ZelUsageMap spare_;
};

// The usages of one tick as its phases build them.
struct TickUsages {
  std::shared_ptr<DomainUsageMap> domains = std::make_shared<DomainUsageMap>();
  // The processor use of the aggregate owners' own containers.
  std::unordered_map<uint32_t, double> own_cpu;
};

// The previous reading's row of each container, the containers asked in
// turn. A reading is built like the one before it, so its rows mostly come
// in the same order: the row after the last one found is tried before the
// id is sought.
class PreviousRows {
 public:
  explicit PreviousRows(const ProcZelMap& rows) : rows_(rows), next_(rows.begin()) {}

  const ProcZelEntry* find(uint32_t id) {
    auto it = next_ != rows_.end() && next_->first == id ? next_ : rows_.find(id);
    if (it == rows_.end()) return nullptr;
    next_ = std::next(it);
    return &it->second;
  }

 private:
  const ProcZelMap& rows_;
  ProcZelMap::const_iterator next_;
};

// The usage of every container of the reading: domain containers by
// their owner and id, aggregate owners' own containers only for their
// processor use, the others as accounts; rows idle this tick are left out.
TickUsages container_usages(const ZelData& data, const TickDelta& delta, const UidSet& owners,
                            AccountMapBuilder& accounts) {
  const uint32_t version = data.ZEL_VERSION;
  const DomainOwnerMap& domains = *data.domain_owners;
  TickUsages out;
  out.own_cpu.reserve(owners.size());
  PreviousRows previous_rows(data.old_stats);
  for (const auto& [id, current] : data.stats) {
    const ProcZelEntry* previous = previous_rows.find(id);
    // Computed only for the rows it is kept for: idle rows are a good part
    // of a large host's list.
    auto usage = [&, &current = current] {
      return calc_zel_usage(version, previous, current, data.totalHz, delta.valid, delta.seconds, data.procs);
    };
    auto domain = domains.empty() ? domains.end() : domains.find(id);
    if (domain != domains.end() && domain->second.owner_uid == current.parent_zep_id) {
      if (is_active_row(version, id, previous, current, true))
        out.domains->insert_or_assign(DomainUsageKey{current.parent_zep_id, id}, usage());
    } else if (!owners.empty() && owners.count(id) != 0) {
      out.own_cpu[id] = usage().cpu_usage;
    } else if (is_active_row(version, id, previous, current, true)) {
      accounts.put(id, usage());
    }
  }
  return out;
}

// The account row of each aggregate owner, taken from its ZEP's aggregate
// row when that row was active this tick.
void add_aggregate_accounts(const ZelData& data, const TickDelta& delta, const UidSet& owners, TickUsages& usages,
                            AccountMapBuilder& accounts) {
  const uint32_t version = data.ZEL_VERSION;
  for (uint32_t owner : owners) {
    const ProcZelEntry& current = data.reseller_stats.at(owner);
    const ProcZelEntry* previous = find_row(data.old_reseller_stats, owner);
    ZelUsage u =
        calc_zel_usage(version, previous, current, data.totalHz, delta.valid, delta.seconds, data.procs);
    if (!is_active_row(version, owner, previous, current, false)) continue;
    auto own = usages.own_cpu.find(owner);
    const double own_value = own == usages.own_cpu.end() ? 0.0 : own->second;
    if (u.cpu_usage > own_value)
      log_debug(kTarget, "ZelUsageAnalyzer: account row sourced from ZEP aggregate",
                {{"owner_uid", LogValue(owner)},
                 {"aggregate_cpu", LogValue(u.cpu_usage)},
                 {"own_zel_cpu", LogValue(own_value)},
                 {"recovered_cpu", LogValue(u.cpu_usage - own_value)}});
    accounts.put(owner, u);
  }
}

// Adds each domain's fault counts to its owner's account row.
void roll_up_domain_faults(const DomainUsageMap& domains, ZelUsageMap& accounts) {
  size_t rolled = 0;
  for (const auto& [key, du] : domains) {
    auto account = accounts.find(key.first);
    if (account != accounts.end()) {
      ZelUsage& u = account->second;
      u.cpu_fault += du.cpu_fault;
      u.mep_fault += du.mep_fault;
      u.io_fault += du.io_fault;
      u.mem_fault += du.mem_fault;
      u.memphy_fault += du.memphy_fault;
      u.nproc_fault += du.nproc_fault;
      u.iops_fault += du.iops_fault;
      ++rolled;
    } else if (has_any_fault(du)) {
      log_debug(kTarget, "ZelUsageAnalyzer: domain faulted but its owner has no account row this tick; faults not rolled up",
                {{"owner_uid", LogValue(key.first)}});
    }
  }
  if (rolled != 0)
    log_debug(kTarget, "ZelUsageAnalyzer: rolled per-domain faults into account rows", {{"owners", LogValue(rolled)}});
}

// The fault flags of every account (container 0 aside) with a fault, in
// nodes of `spare` while it has them.
FaultMap fault_flags(const ZelUsageMap& accounts, FaultMap& spare) {
  FaultMap faults;
  for (const auto& [id, u] : accounts) {
    if (id == 0 || !has_any_fault(u)) continue;
    FaultInfo info;
    info.uid = id;
    info.cpu_fault = u.cpu_fault != 0;
    info.mem_fault = u.mem_fault != 0 || u.memphy_fault != 0;
    info.io_fault = u.io_fault != 0;
    info.ep_fault = u.mep_fault != 0;
    info.nproc_fault = u.nproc_fault != 0;
    info.iops_fault = u.iops_fault != 0;
    assign_reusing_node(faults, spare, id, info);
  }
  return faults;
}

}  // namespace

Status ZelUsageAnalyzer::execute(ZelData& data) {
  if (data.reading_failed) {
    // The reading of this tick failed and the record holds the last good
    // one, already analysed: its usage stays published for the real-time
    // files, and no fault is new.
    data.faults.clear();
    log_debug(kTarget, "ZelUsageAnalyzer: no new reading this tick; usage left as last computed");
    return {};
  }
  // The usage of the last tick is not read here: it goes before the new
  // one is built, so the two never take room at the same time. The account
  // map this plugin published last, when nothing else holds it any more,
  // lends its nodes to the new one.
  const bool ours = published_ && data.zel_usages_5s.get() == published_.get();
  data.zel_usages_5s = std::make_shared<const ZelUsageMap>();
  data.domain_usages_5s = std::make_shared<const DomainUsageMap>();
  std::shared_ptr<ZelUsageMap> last;
  if (ours && published_.use_count() == 1) last = std::move(published_);
  published_.reset();
  const TickDelta delta = tick_delta(data);
  const UidSet owners = aggregate_owners(data);
  AccountMapBuilder builder(std::move(last), published_rows_, published_order_, data.stats.size());
  TickUsages usages = container_usages(data, delta, owners, builder);
  add_aggregate_accounts(data, delta, owners, usages, builder);
  std::shared_ptr<ZelUsageMap> accounts = builder.finish();
  published_rows_ = data.stats.size();
  roll_up_domain_faults(*usages.domains, *accounts);
  FaultMap spare_faults = std::move(data.faults);
  data.faults = FaultMap();
  FaultMap faults = fault_flags(*accounts, spare_faults);

  const size_t entries = accounts->size();
  const size_t domain_count = usages.domains->size();
  data.faults = std::move(faults);
  published_ = accounts;
  data.zel_usages_5s = std::move(accounts);
  data.domain_usages_5s = std::move(usages.domains);
  log_debug(kTarget, "ZelUsageAnalyzer: computed usage",
            {{"entries", LogValue(entries)},
             {"domains", LogValue(domain_count)},
             {"aggregate_candidates", LogValue(owners.size())}});
  return {};
}

std::unique_ptr<Plugin> make_zel_usage_analyzer(const BuiltinContext&) { return std::make_unique<ZelUsageAnalyzer>(); }

}  // namespace tessorim
