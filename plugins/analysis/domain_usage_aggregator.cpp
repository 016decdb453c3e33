/*
 * Folds each tick's per-domain usage into the open period and, on the tick that closes it,
 * replaces data.domain_usage with an averaged record for each domain that was not idle. The totals
 * and the period's clock are kept by UsagePeriod. A tick that closes nothing leaves domain_usage
 * empty.
 */
#include "plugins/analysis/domain_usage_aggregator.hpp"

#include <memory>

#include "core/log.hpp"
#include "plugins/analysis/zel_usage_aggregator.hpp"
#include "plugins/analysis/zel_usage_calc.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

namespace {
constexpr std::string_view kTarget = "tessorim_plugins::aggregators";
const DomainUsageMap kNoUsage;
}

DomainUsageAggregator::DomainUsageAggregator(int64_t aggregation_period_secs) : period_(aggregation_period_secs) {}

Status DomainUsageAggregator::execute(ZelData& data) {
  const int64_t t = data.timestamp;
  const bool delta_valid = tick_delta(data).valid;
  period_.begin_tick(t);
  // On a tick whose reading failed the usage is still the last good
  // reading's, which this period holds already.
  const DomainUsageMap& fresh = data.reading_failed ? kNoUsage : *data.domain_usages_5s;
  for (const auto& [key, u] : fresh) {
    // Must run before the add below: otherwise the totals of the id's earlier holder would flow
    // into the new one's average. The previous reading is keyed by container id alone, hence
    // key.second.
    if (u.time == 0 && period_.has(key) && starts_afresh(u, delta_valid, data.old_stats.count(key.second) != 0)) {
      log_debug(kTarget,
                "DomainUsageAggregator: first sight of domain id, dropping accumulated data from a previous holder of that id",
                {{"owner_uid", LogValue(key.first)}, {"domain_id", LogValue(key.second)}});
      period_.drop(key);
    }
    period_.add(key, u);
  }
  // Runs on failed readings too, so such a tick is counted and can still close the period.
  auto closed = period_.end_tick(t);
  if (!closed) {
    data.domain_usage.clear();
    return {};
  }
  auto& [accumulators, ticks] = *closed;
  finish_period(accumulators, data.domain_usage, [t](const auto& key, const UsageAccumulator& acc) {
    return finish_accumulator(acc, key.second, t, false);
  });
  log_debug(kTarget, "DomainUsageAggregator: finalized aggregation",
            {{"aggregated", LogValue(data.domain_usage.size())}, {"ticks", LogValue(ticks)}});
  return {};
}

std::unique_ptr<Plugin> make_domain_usage_aggregator(const BuiltinContext& context) {
  return std::make_unique<DomainUsageAggregator>(aggregation_period_of(context.config));
}

}  // namespace tessorim
