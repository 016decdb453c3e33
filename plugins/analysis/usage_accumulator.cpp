/*
 * Keeps time-weighted sums per key and turns them into one record when a period closes.
 * UsageAccumulator::add takes in one tick, and finish_accumulator divides the sums by the total
 * time and converts the 64-bit totals to signed fields. A key without usage, faults or changes
 * gives no record unless the caller insists.
 */
#include "plugins/analysis/usage_accumulator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessorim {

void UsageAccumulator::add(const ZelUsage& u) {
  total_time += u.time;
  // A record of time 0 has no span to weigh its usage by, but its faults, limits and change flags
  // below still count.
  if (u.time > 0) {
    cpu += u.cpu_usage * u.time;
    mem += u.mem_usage * u.time;
    mep += static_cast<double>(u.mep) * u.time;
    io += u.io_usage * u.time;
    iops += u.iops * u.time;
    memphy += u.memphy * u.time;
    nproc += u.nproc * u.time;
  }
  cpu_fault += u.cpu_fault;
  mem_fault += u.mem_fault;
  mep_fault += u.mep_fault;
  io_fault += u.io_fault;
  memphy_fault += u.memphy_fault;
  nproc_fault += u.nproc_fault;
  lcpu = std::max(lcpu, u.lcpu);
  lmem = std::max(lmem, u.lmem);
  lep = std::max(lep, u.lep);
  // In this record io is the limit and io_usage the measured rate.
  io_limit = std::max(io_limit, u.io);
  lmemphy = std::max(lmemphy, u.lmemphy);
  lnproc = std::max(lnproc, u.lnproc);
  liops = std::max(liops, u.liops);
  limits_changed = limits_changed || u.has_changed_limits;
  nproc_changed = nproc_changed || u.has_changed_nproc;
}

int64_t aggregation_period_of(const Config& config) { return saturating_i64(config.aggregation_period); }

std::optional<AggregatedZelUsage> finish_accumulator(const UsageAccumulator& acc, uint32_t id, int64_t created,
                                                     bool always) {
  const double t = acc.total_time;
  // Weighting makes long ticks count for more: a cpu of 100 over 5 s and 200 over 10 s gives 2500
  // / 15, about 166.7. With no time at all the result is 0, not NaN.
  auto average = [t](double sum) { return t > 0 ? sum / t : 0.0; };
  AggregatedZelUsage r;
  r.id = id;
  r.count = 0;
  r.cpu = average(acc.cpu);
  r.mem = average(acc.mem);
  r.mep = average(acc.mep);
  r.io = average(acc.io);
  r.memphy = average(acc.memphy);
  // Kept as doubles for the tests below, so a small fractional average still counts as use.
  const double nproc = average(acc.nproc);
  const double iops = average(acc.iops);
  r.nproc = saturating_i64(nproc);
  r.iops = saturating_i64(iops);
  // The stored limits and fault sums are signed; a counter beyond the
  // signed range is kept at its largest value instead of turning negative.
  r.cpu_limit = saturating_i64(acc.lcpu);
  r.mem_limit = saturating_i64(acc.lmem);
  r.mep_limit = saturating_i64(acc.lep);
  r.io_limit = saturating_i64(acc.io_limit);
  r.lmemphy = saturating_i64(acc.lmemphy);
  r.lnproc = saturating_i64(acc.lnproc);
  r.liops = saturating_i64(acc.liops);
  r.cpu_fault = saturating_i64(acc.cpu_fault);
  r.mem_fault = saturating_i64(acc.mem_fault);
  r.mep_fault = saturating_i64(acc.mep_fault);
  r.io_fault = saturating_i64(acc.io_fault);
  r.memphy_fault = saturating_i64(acc.memphy_fault);
  r.nproc_fault = saturating_i64(acc.nproc_fault);
  // Judged on the period's average against its highest limit, not on the per-tick faults: with a
  // limit of 100, an average of 100 gives 1 and 99.5 gives 0. A limit of 0 gives no fault.
  r.iops_fault = acc.liops != 0 && iops >= static_cast<double>(acc.liops) ? 1 : 0;
  r.created = created;
  const bool idle = r.cpu == 0 && r.mem == 0 && r.mep == 0 && r.io == 0 && r.memphy == 0 && nproc == 0 &&
                    iops == 0 && acc.cpu_fault == 0 && acc.mem_fault == 0 && acc.mep_fault == 0 &&
                    acc.io_fault == 0 && acc.memphy_fault == 0 && acc.nproc_fault == 0 && !acc.limits_changed &&
                    !acc.nproc_changed && r.iops_fault == 0;
  if (idle && !always) return std::nullopt;
  return r;
}

}  // namespace tessorim
