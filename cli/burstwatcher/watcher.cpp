/*
 * Runs the watch loop: each pass sleeps, samples the server load and, under overload, puts
 * bursting containers back to their normal limits. A container counts as bursting when its CPU
 * limit in the kernel's list differs from the one in the cache, so the cache is refreshed before
 * the comparison. Calm passes refresh it only now and then. All state lives in the watcher object
 * and is used from one loop without locking.
 */
#include "cli/burstwatcher/watcher.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

#include "compat/proc_zel.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"

namespace tessorim::burstwatcher {

Result<std::string, IoError> read_host_zel_list() {
  return read_utf8_file(paths::host_path(paths::kProcZelList));
}

std::string format_zel_set(const std::vector<uint32_t>& ids) {
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  out += '}';
  return out;
}

std::vector<uint32_t> find_bursting_zels(const NormalLimitsCache& cache, const ListReader& read_list) {
  std::vector<uint32_t> out;
  auto text = read_list();
  if (!text.ok()) {
    log_warn(kWatcherLogTarget, "Failed to read /proc/zel/list: " + text.error().display());
    return out;
  }
  auto reading = parse_proc_zel_list(text.value());
  if (!reading.ok()) {
    log_warn(kWatcherLogTarget, "Failed to read /proc/zel/list: " + reading.error().display());
    return out;
  }
  // An unsigned 32-bit id has at most 10 digits, so 16 bytes always suffice and the to_chars error
  // code needs no check.
  char key[16];
  for (const ProcZelEntry& e : reading.value().entries) {
    if (e.id == 0 || e.id == kZepAggregateId) continue;
    // Looked up by the id in plain decimal: only keys spelled so match.
    const auto end = std::to_chars(key, key + sizeof key, e.id).ptr;
    auto it = cache.find(std::string_view(key, static_cast<size_t>(end - key)));
    if (it == cache.end()) continue;
    const ZelLimits& normal = it->second;
    // Negative normal limits have no kernel form: such a container is
    // never set, so it is not counted as bursting either.
    if (has_negative_limit(normal)) continue;
    // The cast relies on the negative check above: a limit of -1 would turn into
    // 18446744073709551615 and differ from nearly every real limit.
    if (e.cpu_limit != static_cast<uint64_t>(normal.cpu)) out.push_back(e.id);
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (log_enabled(LogLevel::Debug, kWatcherLogTarget))
    log_debug(kWatcherLogTarget, "Current bursting zels: " + format_zel_set(out));
  return out;
}

BurstWatcher::BurstWatcher(const BurstWatcherConfig& config, std::unique_ptr<StatSource> stats, WatcherSeams seams)
    : config_(config),
      detector_(std::move(stats), config.bursting_critical_load_samples_num, config.bursting_critical_load_threshold),
      seams_(std::move(seams)) {}

void BurstWatcher::refresh_cache() { load_effective_normal_limits(cache_, seams_.normal_limits_path); }

void BurstWatcher::critical_pass() {
  // Reads the file again so that the limits restored are the current ones, not those of an earlier
  // calm refresh. If the read fails, the cached limits are used.
  refresh_cache();
  for (uint32_t id : find_bursting_zels(cache_, seams_.read_list)) {
    log_debug(kWatcherLogTarget, "Disabling bursting for ZEL " + std::to_string(id));
    // The lookup cannot miss: each id returned was found in this same cache under its plain
    // decimal text, and nothing changes the cache during the loop.
    auto it = cache_.find(std::to_string(id));
    auto done = seams_.restore(id, it->second);
    // A refusal concerns one container only; the loop goes on with the others.
    if (!done.ok())
      log_warn(kWatcherLogTarget, "Failed to set limits for ZEL " + std::to_string(id) + ": " + done.error());
  }
  log_debug(kWatcherLogTarget, "Disabled bursting server-wide");
}

void BurstWatcher::run_pass() {
  // The pause comes before the enabled check, so a disabled watcher idles instead of spinning.
  seams_.clock->sleep_for(kPassPause);
  if (!config_.bursting_enabled) return;
  const OverloadCheck check = detector_.check_overload();
  if (log_enabled(LogLevel::Debug, kWatcherLogTarget)) {
    char load[64];
    std::snprintf(load, sizeof load, "%.2f", check.server_load);
    log_debug(kWatcherLogTarget, std::string("Current server load: ") + load);
  }
  if (check.is_overloaded) {
    // Passes under overload count too but leave the counter running.
    critical_pass();
  } else if (passes_ % kCalmRefreshEvery == 0) {
    // The counter starts at 0, so a calm first pass loads the cache at once. It is then reset and
    // raised to 1, and the next refresh falls 15 passes later, when it reads 15. If that pass is
    // critical, the counter moves on to 16 and the next calm refresh waits for 30.
    refresh_cache();
    passes_ = 0;
  }
  ++passes_;
}

void BurstWatcher::run() {
  for (;;) run_pass();
}

}  // namespace tessorim::burstwatcher
