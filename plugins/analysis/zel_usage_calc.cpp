/*
 * Derives one container's usage over a tick from two readings of its counters. tick_delta says
 * whether the time between the readings can be used, calc_zel_usage turns counter rises into rates
 * and faults and then caps them at the limits, and is_active_row tells from the raw rows whether a
 * container is worth a record. The version argument decides which resources take part: process,
 * physical memory and io figures from 6, iops from 8.
 */
#include "plugins/analysis/zel_usage_calc.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/log.hpp"
#include "core/texts/numbers.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::analyzers";

// Counters never go back: a lower current value counts as no rise.
uint64_t rise(uint64_t previous, uint64_t current) { return current > previous ? current - previous : 0; }

// Pins an overflowing limit at the largest value; a wrapped product could become a tiny limit and
// cap usage wrongly.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

// A level resource: reported at its limit when its fault counter rose
// (the rise stays its fault count) or when it reached a non-zero limit
// (one fault); otherwise at its current value.
template <typename Usage>
void apply_level(uint64_t limit, uint64_t current, Usage& usage, uint64_t& fault) {
  // The caller puts the counter's rise in fault beforehand. With limit 100 and no rise, a current
  // value of 100 gives usage 100 and one fault, while 99 gives 99 and none; a limit of 0 cannot be
  // reached.
  if (fault != 0) {
    usage = static_cast<Usage>(limit);
  } else if (limit >= 1 && limit <= current) {
    usage = static_cast<Usage>(limit);
    fault = 1;
  } else {
    usage = static_cast<Usage>(current);
    fault = 0;
  }
}

// A rate resource is capped at a non-zero limit it reached, with one fault.
void apply_rate_cap(uint64_t limit, double& usage, uint64_t& fault) {
  // Usage equal to the limit already counts as reaching it: limit 100 and usage 100 set the fault,
  // 99 does not.
  if (limit != 0 && static_cast<double>(limit) <= usage) {
    usage = static_cast<double>(limit);
    fault = 1;
  }
}

}  // namespace

TickDelta tick_delta(const ZelData& data) {
  int64_t diff = 0;
  if (__builtin_sub_overflow(data.timestamp, data.old_timestamp, &diff)) return {};
  TickDelta delta;
  delta.seconds = static_cast<double>(diff);
  // Needs an earlier timestamp and at least one whole second between the readings, so a clock that
  // stood still or stepped back gives no rates and the division by the delta stays sound.
  delta.valid = data.old_timestamp != 0 && !data.first_tick && diff >= 1;
  return delta;
}

ZelUsage calc_zel_usage(uint32_t version, const ProcZelEntry* previous, const ProcZelEntry& current,
                        uint64_t total_hz, bool delta_valid, double delta_seconds, uint32_t procs) {
  ZelUsage u;
  u.zel_version = version;
  // Below version 8 the limit is scaled by the processor count: a limit of 25 on 4 processors
  // becomes 25 * 400 = 10000. From 8 on it is taken as it is.
  u.lcpu = saturating_mul(current.cpu_limit, version < 8 ? static_cast<uint64_t>(procs) * 100 : 1);

  // Nothing to compare with: time, rates and counter rises stay 0 and the limits are reported as
  // changed. The level resources are still filled in below, as they need only the current row.
  if (previous == nullptr || !delta_valid) {
    u.has_changed_limits = true;
    u.has_changed_nproc = version >= 6;
  } else {
    const double t = delta_seconds;
    // Returns before the caps, so the record holds just the version and the CPU limit, with time
    // 0.
    if (t <= 0) {
      log_warn(kTarget, "calc_zel_usage: time delta is " + format_float_display(t) + " — skipping tick");
      return u;
    }
    const ProcZelEntry& p = *previous;
    const ProcZelEntry& c = current;
    u.time = t;
    u.has_changed_limits = p.mem_limit != c.mem_limit || p.mep_limit != c.mep_limit ||
                           p.memphy_limit != c.memphy_limit || p.nproc_limit != c.nproc_limit ||
                           p.iops_limit != c.iops_limit || p.cpu_limit != c.cpu_limit || p.io_limit != c.io_limit;
    u.has_changed_nproc = version >= 6 && p.nproc != c.nproc;
    // Without a known clock rate no CPU share can be computed; a 0 here
    // keeps NaN and a false CPU fault out of the records.
    if (total_hz != 0) {
      // For example 4 processors, a rise of 2.5e9 at 1e9 Hz over 5 s: 4 * 10000 * 2.5e9 / (5 *
      // 1e9) = 20000.
      const double cpu_delta = static_cast<double>(rise(p.cpu_usage, c.cpu_usage));
      u.cpu_usage =
          std::round(static_cast<double>(procs) * (10000.0 * cpu_delta) / (t * static_cast<double>(total_hz)));
    }
    u.mem_fault = rise(p.mem_fault, c.mem_fault);
    u.mep_fault = rise(p.mep_fault, c.mep_fault);
    if (version >= 6) {
      u.memphy_fault = rise(p.memphy_fault, c.memphy_fault);
      u.nproc_fault = rise(p.nproc_fault, c.nproc_fault);
      // Scaled by 1024 like the limit in u.io below, so the two compare directly: a rise of 10
      // over 5 s gives 2048.
      u.io_usage = std::round(static_cast<double>(rise(p.io_usage, c.io_usage)) * 1024.0 / t);
    }
    if (version >= 8) u.iops = std::round(static_cast<double>(rise(p.iops, c.iops)) / t);
    if (u.cpu_usage < 0) u.cpu_usage = 0;
  }

  // CPU, io and iops faults come only from reaching the cap, whereas the level resources also
  // bring their counters' rises. The rises must therefore be set before this point.
  apply_rate_cap(u.lcpu, u.cpu_usage, u.cpu_fault);
  u.lmem = current.mem_limit;
  apply_level(u.lmem, current.mem_usage, u.mem_usage, u.mem_fault);
  u.lep = current.mep_limit;
  apply_level(u.lep, current.mep, u.mep, u.mep_fault);
  if (version >= 8) {
    u.liops = current.iops_limit;
    apply_rate_cap(u.liops, u.iops, u.iops_fault);
  }
  if (version <= 5) return u;
  u.io = saturating_mul(current.io_limit, 1024);
  apply_rate_cap(u.io, u.io_usage, u.io_fault);
  u.lmemphy = current.memphy_limit;
  apply_level(u.lmemphy, current.memphy, u.memphy, u.memphy_fault);
  u.lnproc = current.nproc_limit;
  apply_level(u.lnproc, current.nproc, u.nproc, u.nproc_fault);
  return u;
}

// Compares raw rows, so callers can skip calc_zel_usage for idle containers. With id_rule set,
// container 0 is active whatever its counters say; aggregate rows are asked without it.
bool is_active_row(uint32_t version, uint32_t id, const ProcZelEntry* previous, const ProcZelEntry& c, bool id_rule) {
  if (id_rule && id == 0) return true;
  if (version >= 6 && c.nproc != 0) return true;
  if (c.mep != 0) return true;
  // A container seen for the first time with neither processes nor entries is idle.
  if (previous == nullptr) return false;
  const ProcZelEntry& p = *previous;
  // The current mep is 0 here, so a non-zero previous one means it has just dropped, which earns
  // one more record. Counters are tested for any difference, falls included.
  if (p.cpu_usage != c.cpu_usage || p.mep != 0 || p.mem_fault != c.mem_fault || p.mep_fault != c.mep_fault ||
      p.mem_usage != c.mem_usage || p.mep_limit != c.mep_limit || p.io_limit != c.io_limit ||
      p.io_usage != c.io_usage)
    return true;
  if (version >= 6 && (p.memphy != c.memphy || p.memphy_fault != c.memphy_fault || p.nproc != c.nproc ||
                       p.nproc_fault != c.nproc_fault))
    return true;
  return version >= 8 && p.iops != c.iops;
}

}  // namespace tessorim
