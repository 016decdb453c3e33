// File and folder access shared by the daemon and the tools: writing a
// whole buffer and listing folders, each failure an IoError carrying the
// operating system's error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tessorim {

// Writes all of `bytes` to `fd`, going on after partial and interrupted
// writes. Fails with the errno of write(), or with "failed to write whole
// buffer" when a write takes no bytes.
Result<void, IoError> write_all(int fd, std::string_view bytes);

// The names in the folder open at `fd`, which this takes over and closes,
// in the folder's own order without "." and "..". Fails with the errno of
// the listing.
Result<std::vector<std::string>, IoError> list_open_dir(int fd);

// The names in the folder `dir`, as list_open_dir. Fails with the errno of
// opening it or of the listing.
Result<std::vector<std::string>, IoError> list_dir(const std::filesystem::path& dir);

// The names in the folder `name` below the folder open at `parent`, never
// following a symbolic link at `name`.
Result<std::vector<std::string>, IoError> list_dir_at(int parent, const std::string& name);

}  // namespace tessorim
