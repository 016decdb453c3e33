#include "core/text_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/files.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

Result<void, IoError> read_fd_into(int fd, std::string& text, std::optional<size_t> max_bytes) {
  // Read straight into the string. Room kept from an earlier reading is
  // used without asking the file its size, which would cost a system call
  // each time: the first read asks for what the string held and a page
  // more (only what is asked for is cleared first), and a file that grew
  // past that is read on in doubling steps. A string without room of its
  // own is sized from the file when the file tells its size (files under
  // /proc report 0 and are read in growing steps).
  size_t capacity = 0;
  if (text.capacity() > std::string().capacity()) {
    capacity = text.size() + 4096;
  } else {
    capacity = 16384;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) capacity = static_cast<size_t>(st.st_size) + 1;
  }
  // One byte past the cap tells a file that is too long.
  if (max_bytes && capacity > *max_bytes + 1) capacity = *max_bytes + 1;
  size_t used = 0;
  text.resize(capacity);
  for (;;) {
    if (max_bytes && used > *max_bytes) {
      text.clear();
      return IoError::custom("file is larger than " + std::to_string(*max_bytes) + " bytes");
    }
    if (used == text.size()) {
      size_t grown = text.size() * 2;
      if (max_bytes && grown > *max_bytes + 1) grown = *max_bytes + 1;
      text.resize(grown);
    }
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      text.clear();
      return IoError::from_errno(errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  return {};
}

Result<void, IoError> append_fd_to(int fd, std::string& text, size_t expected) {
  const size_t kept = text.size();
  size_t used = kept;
  size_t step = expected + 4096;
  text.resize(kept + step);
  for (;;) {
    if (used == text.size()) {
      step *= 2;
      text.resize(used + step);
    }
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      text.resize(kept);
      return IoError::from_errno(errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  return {};
}

Result<std::string, IoError> read_utf8_fd(int fd, std::optional<size_t> max_bytes) {
  std::string text;
  auto read = read_fd_into(fd, text, max_bytes);
  if (!read.ok()) return std::move(read).error();
  if (text.capacity() > 2 * text.size() + 64) text.shrink_to_fit();
  if (!is_valid_utf8(text)) return IoError::custom(std::string(kInvalidUtf8Stream));
  return text;
}

Result<void, IoError> read_utf8_file_into(const std::filesystem::path& path, std::string& text) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) {
    text.clear();
    return IoError::from_errno(errno);
  }
  auto read = read_fd_into(fd.get(), text);
  if (!read.ok()) return read;
  if (!is_valid_utf8(text)) {
    text.clear();
    return IoError::custom(std::string(kInvalidUtf8Stream));
  }
  return {};
}

Result<std::string, IoError> read_utf8_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return IoError::from_errno(errno);
  return read_utf8_fd(fd.get());
}

Result<std::string, IoError> read_utf8_regular_file(const std::filesystem::path& path, size_t max_bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.open()) return IoError::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return IoError::custom("not a regular file");
  return read_utf8_fd(fd.get(), max_bytes);
}

}  // namespace tessorim

