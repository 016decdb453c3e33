#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tessorim {

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (n == 0) return IoError::custom("failed to write whole buffer");
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Result<std::vector<std::string>, IoError> list_open_dir(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return IoError::from_errno(err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return IoError::from_errno(err);
  return names;
}

Result<std::vector<std::string>, IoError> list_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  return list_open_dir(fd);
}

Result<std::vector<std::string>, IoError> list_dir_at(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  return list_open_dir(fd);
}

}  // namespace tessorim
