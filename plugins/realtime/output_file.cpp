#include "plugins/realtime/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/files.hpp"

namespace tessorim {

Result<int, IoError> create_output_file(const std::filesystem::path& path) {
  // A leftover of an earlier failed write, or anything planted at the
  // temporary path (a symbolic link included), goes first; O_EXCL with
  // O_NOFOLLOW then refuses whatever appears there in between.
  (void)::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return IoError::from_errno(errno);
  return fd;
}

std::filesystem::path output_tmp_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

Result<void, OutputFileError> replace_output_file(const std::filesystem::path& path, std::string_view bytes,
                                                  OutputSync sync) {
  const std::filesystem::path tmp = output_tmp_path(path);
  auto fd = create_output_file(tmp);
  if (!fd.ok()) return OutputFileError{OutputStep::Create, fd.error()};
  auto written = write_all(fd.value(), bytes);
  if (written.ok() && sync == OutputSync::Yes && ::fsync(fd.value()) != 0) written = IoError::from_errno(errno);
  // close() can report a delayed write error (NFS, full disk): a file whose
  // close failed is not complete enough to replace the target.
  int close_rc = ::close(fd.value());
  int close_errno = errno;
  if (!written.ok()) return OutputFileError{OutputStep::Write, written.error()};
  if (close_rc != 0 && close_errno != EINTR) {
    return OutputFileError{OutputStep::Write, IoError::from_errno(close_errno)};
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return OutputFileError{OutputStep::Rename, IoError::from_errno(errno)};
  }
  return {};
}

}  // namespace tessorim
