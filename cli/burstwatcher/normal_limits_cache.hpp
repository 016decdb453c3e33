// The watcher's copy of the normal-limits file: replaced whole by each
// good read, kept as it was by a read or parse failure.
#pragma once

#include <filesystem>

#include "core/bursting/normal_limits.hpp"

namespace tessorim::burstwatcher {

// Container key text to its normal limits.
using NormalLimitsCache = KeyedZelLimits;

// Reads `path` (the host's normal-limits file by default) into `cache`.
// A file that cannot be read as UTF-8 text warns "Can't load cached
// effective normal limits from file <path>: <error>", one that is no
// valid document "Failed to parse effective normal limits from <path>:
// <error>"; either leaves the cache unchanged. Always ends with the debug
// line "Loaded effective normal limits for <n> zels". Never fails.
void load_effective_normal_limits(NormalLimitsCache& cache);
void load_effective_normal_limits(NormalLimitsCache& cache, const std::filesystem::path& path);

}  // namespace tessorim::burstwatcher
