// The domain aggregator: sums each per-domain container's per-tick usage,
// keyed by (owner uid, domain container id), and publishes the closed
// period in domain_usage (empty on every other tick).
#pragma once

#include <cstdint>
#include <string_view>

#include "plugins/analysis/usage_accumulator.hpp"
#include "plugins/builtin_plugin.hpp"

namespace tessorim {

class DomainUsageAggregator : public BuiltinPlugin<"DomainUsageAggregator"> {
 public:
  explicit DomainUsageAggregator(int64_t aggregation_period_secs);

  // Always succeeds.
  Status execute(ZelData& data) override;

  size_t open_accumulators() const { return period_.size(); }

 private:
  UsagePeriod<DomainUsageKey, DomainUsageKeyHash> period_;
};

}  // namespace tessorim
