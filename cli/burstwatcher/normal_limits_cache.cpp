/*
 * Fills the watcher's map of normal limits from a file in two steps, reading the text and then
 * parsing it, and touches the map only when both succeed. A caller can therefore refresh at any
 * moment and go on with the previous limits after a failure.
 */
#include "cli/burstwatcher/normal_limits_cache.hpp"

#include <string>
#include <utility>

#include "cli/burstwatcher/watcher_config.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"

namespace tessorim::burstwatcher {

void load_effective_normal_limits(NormalLimitsCache& cache) {
  load_effective_normal_limits(cache, paths::host_path(paths::kNormalLimits));
}

void load_effective_normal_limits(NormalLimitsCache& cache, const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text.ok()) {
    log_warn(kWatcherLogTarget, "Can't load cached effective normal limits from file " + path.string() + ": " +
                                    text.error().display());
  } else if (auto parsed = parse_zel_limits_by_key(text.value()); !parsed.ok()) {
    log_warn(kWatcherLogTarget,
             "Failed to parse effective normal limits from " + path.string() + ": " + parsed.error());
  } else {
    // Assignment replaces the whole map, so a container that has left the file also leaves the
    // cache.
    cache = std::move(parsed).value();
  }
  if (log_enabled(LogLevel::Debug, kWatcherLogTarget))
    log_debug(kWatcherLogTarget, "Loaded effective normal limits for " + std::to_string(cache.size()) + " zels");
}

}  // namespace tessorim::burstwatcher
