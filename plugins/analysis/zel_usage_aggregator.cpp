/*
 * Folds each tick's per-container usage into the open period and publishes the averaged records in
 * data.zel_usage when the period closes. Readers must go by zel_usage_ready, since between
 * closings the map keeps the last period's records.
 */
#include "plugins/analysis/zel_usage_aggregator.hpp"

#include <memory>

#include "core/log.hpp"
#include "plugins/analysis/zel_usage_calc.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

namespace {
const ZelUsageMap kNoUsage;
}

// With a valid delta, calc_zel_usage leaves the time at 0 only for a row without a predecessor, so
// the zero alone proves a new container. Without one every row has time 0, and the previous
// reading has to decide.
bool starts_afresh(const ZelUsage& u, bool tick_delta_valid, bool seen_in_previous_reading) {
  return u.time == 0 && (tick_delta_valid || !seen_in_previous_reading);
}

ZelUsageAggregator::ZelUsageAggregator(int64_t aggregation_period_secs) : period_(aggregation_period_secs) {}

Status ZelUsageAggregator::execute(ZelData& data) {
  const int64_t t = data.timestamp;
  const bool delta_valid = tick_delta(data).valid;
  period_.begin_tick(t);
  // On a tick whose reading failed the usage is still the last good
  // reading's, which this period holds already.
  const ZelUsageMap& fresh = data.reading_failed ? kNoUsage : *data.zel_usages_5s;
  for (const auto& [id, u] : fresh) {
    if (u.time == 0 && period_.has(id)) {
      // An id may come from a container row or a reseller's aggregate row, so both previous
      // readings are asked.
      const bool seen = data.old_stats.count(id) != 0 || data.old_reseller_stats.count(id) != 0;
      if (starts_afresh(u, delta_valid, seen)) period_.drop(id);
    }
    period_.add(id, u);
  }
  auto closed = period_.end_tick(t);
  if (!closed) {
    data.zel_usage_ready = false;
    return {};
  }
  auto& [accumulators, ticks] = *closed;
  const bool any = !accumulators.empty();
  // Container 0 gets a record even when idle, provided the period holds an accumulator for it.
  finish_period(accumulators, data.zel_usage, [t](uint32_t id, const UsageAccumulator& acc) {
    return finish_accumulator(acc, id, t, id == 0);
  });
  data.zel_usage_ready = true;
  if (any)
    log_debug("tessorim_plugins::aggregators", "ZelUsageAggregator: finalized aggregation",
              {{"aggregated", LogValue(data.zel_usage.size())}, {"ticks", LogValue(ticks)}});
  return {};
}

std::unique_ptr<Plugin> make_zel_usage_aggregator(const BuiltinContext& context) {
  return std::make_unique<ZelUsageAggregator>(aggregation_period_of(context.config));
}

}  // namespace tessorim
