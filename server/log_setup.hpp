// The daemon's logging set-up: one filter (TESSORIM_LOG or log_level) over
// the log file, a standard-error copy and the crash-report bridge.
#pragma once

#include <filesystem>
#include <memory>

#include "core/config.hpp"
#include "core/log.hpp"

namespace tessorim {

// Where the set-up sent the log.
struct LogSetupResult {
  bool file_opened = false;
  bool to_stderr = false;
};

// Installs the process-wide logger. The file destination exists when the
// log file opens (append, 0600, no symlink); standard error when the file
// did not open or `nodaemon` is set, in colour only with `nodaemon`; the
// bridge always (when given). Never fails.
LogSetupResult setup_logging(const Config& config, bool nodaemon, std::shared_ptr<LogSink> bridge);
LogSetupResult setup_logging(const Config& config, bool nodaemon, std::shared_ptr<LogSink> bridge,
                             const std::filesystem::path& log_path);

}  // namespace tessorim
