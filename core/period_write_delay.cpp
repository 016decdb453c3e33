/*
 * Spreads the period writes of hosts that share a server over the seconds after each close.
 * period_write_delay derives a delay from the server_id, so the same id and settings give the same
 * delay, while the deadline functions give the upper bound for any id.
 */
#include "core/period_write_delay.hpp"

#include <algorithm>
#include <limits>

namespace tessorim {

namespace {

// The seconds after a close within which a host writes the period: up to
// one tick before the next close, and at most a minute.
uint64_t write_spread(uint64_t aggregation_period, uint64_t interval) {
  // Callers make sure the period exceeds the interval; otherwise the unsigned subtraction would
  // wrap.
  return std::min(aggregation_period - interval, kMaxWriteDelay);
}

}  // namespace

int64_t period_write_delay(std::string_view server_id, uint64_t aggregation_period, uint64_t interval) {
  if (aggregation_period <= interval) return 0;
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : server_id) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  const uint64_t span = write_spread(aggregation_period, interval);
  const uint64_t delay = hash % span;
  // A remainder of 0 becomes span, so delays run from 1 to span. With a span of 20, hash 45 gives
  // 5 and hash 40 gives 20.
  return static_cast<int64_t>(delay == 0 ? span : delay);
}

int64_t period_write_deadline(uint64_t aggregation_period, uint64_t interval) {
  if (aggregation_period <= interval) return 0;
  return static_cast<int64_t>(write_spread(aggregation_period, interval));
}

int64_t host_period_write_delay(const Config& config, bool shared_server) {
  if (!shared_server) return 0;
  return period_write_delay(config.server_id, config.aggregation_period, config.interval);
}

int64_t host_period_write_deadline(const Config& config, bool shared_server) {
  if (!shared_server) return 0;
  return period_write_deadline(config.aggregation_period, config.interval);
}

int64_t period_visibility_lag(const Config& config, bool shared_server) {
  const int64_t deadline = host_period_write_deadline(config, shared_server);
  if (deadline == 0) return 0;
  // Capping the tick at half the int64_t range keeps the cast and the sum below from overflowing.
  const uint64_t tick = std::min<uint64_t>(config.interval, static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2));
  return deadline + static_cast<int64_t>(tick);
}

}  // namespace tessorim
