// The container aggregator: sums each account container's per-tick usage
// over the aggregation period and publishes the closed period in
// zel_usage, with zel_usage_ready marking the closing tick.
#pragma once

#include <cstdint>
#include <string_view>

#include "plugins/analysis/usage_accumulator.hpp"
#include "plugins/builtin_plugin.hpp"

namespace tessorim {

class ZelUsageAggregator : public BuiltinPlugin<"ZelUsageAggregator"> {
 public:
  explicit ZelUsageAggregator(int64_t aggregation_period_secs);

  // Always succeeds.
  Status execute(ZelData& data) override;

  // Accumulators of the open period.
  size_t open_accumulators() const { return period_.size(); }

 private:
  UsagePeriod<uint32_t> period_;
};

// Whether a record of time 0 starts its key afresh. On a tick whose delta
// is valid a zero time means the container is new; on a tick whose delta
// is invalid for every container (clock stepped back, readings less than
// a second apart) only keys absent from the previous reading are new.
bool starts_afresh(const ZelUsage& u, bool tick_delta_valid, bool seen_in_previous_reading);

}  // namespace tessorim
