#include "server/pid_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/host_paths.hpp"

namespace tessorim {

std::filesystem::path resolve_pid_file_path(const std::string& option) {
  if (option == paths::kPidFile) return paths::host_path(paths::kPidFile);
  return std::filesystem::path(option);
}

PidFile::PidFile(PidFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PidFile& PidFile::operator=(PidFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PidFile::~PidFile() { close(); }

void PidFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<PidFile, PidFileError> PidFile::open_locked(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return PidFileError{PidFileStep::PathHasNul, 0};
  // O_NONBLOCK keeps a FIFO planted at the path from hanging the open; it
  // is refused right after as not a regular file.
  int fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return PidFileError{PidFileStep::Open, errno};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return PidFileError{PidFileStep::Open, err};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return PidFileError{PidFileStep::NotRegular, 0};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return PidFileError{PidFileStep::Lock, err};
  }
  PidFile file;
  file.fd_ = fd;
  file.path_ = path;
  return file;
}

Result<void, PidFileError> PidFile::write_pid(pid_t pid) {
  if (::ftruncate(fd_, 0) != 0) return PidFileError{PidFileStep::Truncate, errno};
  std::string line = std::to_string(pid) + "\n";
  ssize_t n;
  do {
    n = ::pwrite(fd_, line.data(), line.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return PidFileError{PidFileStep::Write, errno};
  if (static_cast<size_t>(n) != line.size()) return PidFileError{PidFileStep::ShortWrite, 0};
  return {};
}

}  // namespace tessorim
