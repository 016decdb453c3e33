// One container's usage over one tick from two readings of its kernel
// counters, the activity test that decides whether it is reported, and
// the validity of a tick's time delta.
#pragma once

#include <cstdint>

#include "core/records.hpp"
#include "core/zel_data.hpp"

namespace tessorim {

// The time between the two readings of a cycle record.
struct TickDelta {
  bool valid = false;
  double seconds = 0.0;
};

// Valid when there is a previous reading (old_timestamp set, not the first
// tick) and the readings lie at least one second apart.
TickDelta tick_delta(const ZelData& data);

// The usage of `current` since `previous` (none for a container seen for
// the first time). Rates are 0 without a previous row or a valid delta;
// level resources show their current value, capped at a reached limit.
// A total clock of 0 gives a CPU usage of 0, never NaN.
ZelUsage calc_zel_usage(uint32_t version, const ProcZelEntry* previous, const ProcZelEntry& current,
                        uint64_t total_hz, bool delta_valid, double delta_seconds, uint32_t procs);

// Whether a row has something to report this tick. `id_rule` makes the
// container with id 0 always active (not applied to aggregate rows).
bool is_active_row(uint32_t version, uint32_t id, const ProcZelEntry* previous, const ProcZelEntry& current,
                   bool id_rule);

}  // namespace tessorim
