// Reading a whole small host file (settings, version and id files) as
// UTF-8 text, with the operating system's error on failure.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tessorim {

// Reads the whole file. Fails with the errno of open/read, or with
// kInvalidUtf8Stream when the bytes are not valid UTF-8.
Result<std::string, IoError> read_utf8_file(const std::filesystem::path& path);

// The same into `text`, whose earlier content is replaced and whose room
// is reused, for a file read again and again; on failure `text` is empty.
Result<void, IoError> read_utf8_file_into(const std::filesystem::path& path, std::string& text);

// Reads an open descriptor from its current offset to the end into
// `text`, whose earlier content is replaced and whose room is reused; the
// bytes are not checked. With `max_bytes`, more bytes than that fail with
// "file is larger than N bytes". On failure `text` is left empty.
Result<void, IoError> read_fd_into(int fd, std::string& text, std::optional<size_t> max_bytes = std::nullopt);

// Reads an open descriptor from its current offset to the end onto the
// end of `text`; the bytes are not checked. `expected` is the length the
// caller expects (a file under /proc reports none): room for it and a page
// more is made at once, and a longer file is read on in growing steps. On
// failure `text` is cut back to what it held.
Result<void, IoError> append_fd_to(int fd, std::string& text, size_t expected);

// The same on an open descriptor, read from its current offset to the
// end; the descriptor stays open. With `max_bytes`, more bytes than that
// fail with "file is larger than N bytes" instead of being read on.
Result<std::string, IoError> read_utf8_fd(int fd, std::optional<size_t> max_bytes = std::nullopt);

// Reads a file another process writes where anything may stand: opened
// without blocking (a FIFO), refused with "not a regular file" unless it
// is one (a link to /dev/zero), and at most `max_bytes` long.
Result<std::string, IoError> read_utf8_regular_file(const std::filesystem::path& path, size_t max_bytes);

}  // namespace tessorim
