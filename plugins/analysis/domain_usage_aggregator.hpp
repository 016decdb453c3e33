// The domain aggregator: sums each per-domain container's per-tick usage,
// keyed by (owner uid, domain container id), and publishes the closed
// period in domain_usage (empty on every other tick).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/plugin.hpp"
#include "plugins/analysis/usage_accumulator.hpp"

namespace tessorim {

class DomainUsageAggregator : public Plugin {
 public:
  explicit DomainUsageAggregator(int64_t aggregation_period_secs);

  std::string_view name() const override;
  uint32_t order() const override;
  // Always succeeds.
  Status execute(ZelData& data) override;

  size_t open_accumulators() const { return period_.size(); }

 private:
  UsagePeriod<DomainUsageKey, DomainUsageKeyHash> period_;
};

}  // namespace tessorim
