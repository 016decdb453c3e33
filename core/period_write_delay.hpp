// When a host writes a closed period to a database server that many hosts
// share, how long it may wait while another host writes, and how far
// behind now a reader of the newest periods must stay to find every one
// of them stored.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/config.hpp"

namespace tessorim {

// The seconds after its close at which a host writes a period: the server
// ID's 64-bit FNV-1a hash modulo the spread, which is period - interval
// (so the write comes at least one tick before the next period closes) but
// at most a minute (so the stored history is never staler than that). A
// remainder of 0 gives the whole spread instead: on the closing tick every
// host on the server writes its per-domain history and, at the hour, its
// hourly roll-ups, so no host's history write joins them there. 0 when the
// period is not longer than the interval.
inline constexpr uint64_t kMaxWriteDelay = 60;
int64_t period_write_delay(std::string_view server_id, uint64_t aggregation_period, uint64_t interval);

// The seconds after its close by which a host writes a period whatever
// the other hosts do: the end of the spread. Hosts whose delays fall in
// the same second would write into the same key pages at once, so a write
// that finds another host's under way waits for the next tick, until
// then. 0 without a delay.
int64_t period_write_deadline(uint64_t aggregation_period, uint64_t interval);

// The delay and the deadline this host's history saver uses: none on a
// database of its own (SQLite), the ones above on a shared server.
int64_t host_period_write_delay(const Config& config, bool shared_server);
int64_t host_period_write_deadline(const Config& config, bool shared_server);

// How many seconds before now a window of stored periods must end so that
// every period in it has been written: the deadline and the tick on which
// the write happens; 0 without a delay.
int64_t period_visibility_lag(const Config& config, bool shared_server);

}  // namespace tessorim
