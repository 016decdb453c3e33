#include "core/text_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/texts.hpp"

namespace tessorim {

Result<std::string, IoError> read_utf8_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return IoError::from_errno(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return IoError::custom(std::string(kInvalidUtf8Stream));
  return text;
}

}  // namespace tessorim
