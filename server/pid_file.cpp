#include "server/pid_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files.hpp"
#include "core/host_paths.hpp"

namespace tessorim {

std::filesystem::path resolve_pid_file_path(const std::string& option) {
  if (option == paths::kPidFile) return paths::host_path(paths::kPidFile);
  // A relative path names a file under the caller's directory; the
  // detached daemon works in "/", and the stop is run from the caller's.
  std::filesystem::path path(option);
  if (path.is_relative() && !path.empty()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (!ec) return absolute;
  }
  return path;
}

void PidFile::close() { fd_.reset(); }

Result<PidFile, PidFileError> PidFile::open_locked(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return PidFileError{PidFileStep::PathHasNul, 0};
  // O_NONBLOCK keeps a FIFO planted at the path from hanging the open; it
  // is refused right after as not a regular file.
  UniqueFd fd(::open(text.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd.open()) return PidFileError{PidFileStep::Open, errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PidFileError{PidFileStep::Open, errno};
  if (!S_ISREG(st.st_mode)) return PidFileError{PidFileStep::NotRegular, 0};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return PidFileError{PidFileStep::Lock, errno};
  PidFile file;
  file.fd_ = std::move(fd);
  file.path_ = path;
  return file;
}

Result<void, PidFileError> PidFile::write_pid(pid_t pid) {
  if (::ftruncate(fd_.get(), 0) != 0) return PidFileError{PidFileStep::Truncate, errno};
  std::string line = std::to_string(pid) + "\n";
  ssize_t n;
  do {
    n = ::pwrite(fd_.get(), line.data(), line.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return PidFileError{PidFileStep::Write, errno};
  if (static_cast<size_t>(n) != line.size()) return PidFileError{PidFileStep::ShortWrite, 0};
  return {};
}

}  // namespace tessorim
