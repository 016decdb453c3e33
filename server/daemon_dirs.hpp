// Folders the daemon creates for its own files.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace tessorim {

// Creates the folder and any missing ancestors, each with mode 0755
// whatever the process's umask; existing folders are accepted unchanged.
// Returns the first failing system call's error.
Result<void, IoError> create_dirs_0755(const std::filesystem::path& dir);

}  // namespace tessorim
