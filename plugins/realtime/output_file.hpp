// The real-time files other programs read (the top file, the info file,
// the vexator top file) are replaced whole: the new content goes to
// "<path>.tmp" in the same folder, which is then renamed over the target,
// so a reader sees either the old file or the new one, never a part.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace tessorim {

// Removes whatever is at `path` (every failure ignored, a missing file
// included), then creates it write-only and exclusively, without following
// a symbolic link as the last component, mode 0644 before the umask.
// Returns the open descriptor, or the system error.
Result<int, IoError> create_output_file(const std::filesystem::path& path);

// The step of replace_output_file that failed.
enum class OutputStep { Create, Write, Rename };

struct OutputFileError {
  OutputStep step;
  IoError error;
};

// The temporary path of a target: the same path with ".tmp" appended.
std::filesystem::path output_tmp_path(const std::filesystem::path& path);

// Whether the new content is synced to the disk before the rename, so a
// crash right after it cannot leave an empty or partial target (state
// that must survive a power loss; the real-time files need not).
enum class OutputSync { No, Yes };

// Replaces `path` by `bytes` through output_tmp_path(path): create, write,
// (sync,) close, rename. On a failed write the temporary file is left for
// the next create_output_file to remove; the target keeps its previous
// content on every failure. A failed sync is a Write failure.
Result<void, OutputFileError> replace_output_file(const std::filesystem::path& path, std::string_view bytes,
                                                  OutputSync sync = OutputSync::No);

}  // namespace tessorim
