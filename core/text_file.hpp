// Reading a whole small host file (settings, version and id files) as
// UTF-8 text, with the operating system's error on failure.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace tessorim {

// Reads the whole file. Fails with the errno of open/read, or with
// kInvalidUtf8Stream when the bytes are not valid UTF-8.
Result<std::string, IoError> read_utf8_file(const std::filesystem::path& path);

// Reads an open descriptor from its current offset to the end into
// `text`, whose earlier content is replaced and whose room is reused; the
// bytes are not checked. On failure `text` is left empty.
Result<void, IoError> read_fd_into(int fd, std::string& text);

// The same on an open descriptor, read from its current offset to the
// end; the descriptor stays open.
Result<std::string, IoError> read_utf8_fd(int fd);

}  // namespace tessorim
