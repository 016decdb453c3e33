/*
 * Turns the burster's key-value settings into the watcher's configuration. The result starts out
 * with the defaults and each key overwrites its field only if its value is usable, so one bad
 * value never spoils the others.
 */
#include "cli/burstwatcher/watcher_config.hpp"

#include <limits>
#include <string>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/texts/numbers.hpp"

namespace tessorim::burstwatcher {

namespace {

// The pointer refers into the map and is valid only while the map lives unchanged; null means the
// key is missing.
const std::string* value_of(const CfgMap& cfg, std::string_view key) {
  auto it = cfg.find(key);
  return it == cfg.end() ? nullptr : &it->second;
}

// Compares without regard to ASCII case and independent of the locale: "True" and "TRUE" match,
// while "1", "yes" or " true" with a space do not.
bool is_true_text(std::string_view text) {
  if (text.size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (size_t i = 0; i < 4; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace

BurstWatcherConfig watcher_config_from(const CfgMap& cfg) {
  BurstWatcherConfig out;
  if (const std::string* v = value_of(cfg, "bursting_enabled")) out.bursting_enabled = is_true_text(*v);
  if (const std::string* v = value_of(cfg, "bursting_critical_load_threshold")) {
    if (auto parsed = parse_f64(*v); parsed.ok()) out.bursting_critical_load_threshold = parsed.value();
  }
  if (const std::string* v = value_of(cfg, "bursting_critical_load_samples_num")) {
    auto parsed = parse_u64(*v);
    // Rules out a count that the cast to size_t below would cut short where size_t is narrower
    // than 64 bits.
    if (parsed.ok() && parsed.value() <= std::numeric_limits<size_t>::max()) {
      const uint64_t n = parsed.value();
      if (n >= 1 && n <= kMaxCriticalLoadSamples) {
        out.bursting_critical_load_samples_num = static_cast<size_t>(n);
      } else {
        // Reached for numbers such as 0 or 3601; text that is no number keeps the default without
        // a warning.
        log_warn(kWatcherLogTarget, "bursting_critical_load_samples_num " + std::to_string(n) +
                                        " is outside 1.." + std::to_string(kMaxCriticalLoadSamples) +
                                        ", using " + std::to_string(kDefaultCriticalLoadSamples));
      }
    }
  }
  return out;
}

BurstWatcherConfig read_watcher_config() {
  auto cfg = read_cfg_file(paths::host_path(paths::kBursterSettings));
  if (!cfg.ok()) {
    log_warn(kWatcherLogTarget, "Burster config file not found, using defaults");
    return {};
  }
  return watcher_config_from(cfg.value());
}

}  // namespace tessorim::burstwatcher
