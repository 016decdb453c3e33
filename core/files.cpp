#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace tessorim {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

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

std::filesystem::path replace_temp_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

namespace {

std::string random_suffix() {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s;
  for (int i = 0; i < 8; ++i) s += kLetters[pick(rng)];
  return s;
}

// The temporary file beside the target, created in the folder open at
// `dir`; `temp` is set to its name there.
Result<int, IoError> create_temp(int dir, const std::string& base, const ReplaceOptions& options, std::string& temp) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | (options.no_follow ? O_NOFOLLOW : 0);
  if (options.unique_prefix.empty()) {
    // O_EXCL refuses whatever appears at the fixed name between the
    // removal and the create, a symbolic link included.
    temp = base + ".tmp";
    (void)::unlinkat(dir, temp.c_str(), 0);
    const int fd = ::openat(dir, temp.c_str(), flags, options.create_mode);
    if (fd < 0) return IoError::from_errno(errno);
    return fd;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = options.unique_prefix + random_suffix();
    const int fd = ::openat(dir, temp.c_str(), flags, options.create_mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return IoError::from_errno(errno);
  }
  return IoError::from_errno(EEXIST);
}

}  // namespace

Result<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                        const ReplaceOptions& options) {
  const std::string base = path.filename().string();
  if (base.empty() || base == "." || base == "..") {
    return ReplaceError{ReplaceStep::Create, IoError::from_errno(EISDIR), {}};
  }
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The folder is held open so the temporary file, its removal and the
  // rename all happen in the same folder even if a component is renamed.
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.open()) return ReplaceError{ReplaceStep::Create, IoError::from_errno(errno), {}};

  std::string temp;
  auto created = create_temp(dir.get(), base, options, temp);
  if (!created.ok()) return ReplaceError{ReplaceStep::Create, created.error(), folder / temp};
  UniqueFd file(created.value());
  const auto fail = [&](ReplaceStep step, IoError error) -> Result<void, ReplaceError> {
    file.reset();
    if (!options.unique_prefix.empty()) (void)::unlinkat(dir.get(), temp.c_str(), 0);
    return ReplaceError{step, std::move(error), folder / temp};
  };

  if (options.owner && ::fchown(file.get(), options.owner->first, options.owner->second) != 0) {
    const int err = errno;
    const bool ignored = options.owner_failure == OwnerFailure::Ignored ||
                         (options.owner_failure == OwnerFailure::IgnoredWhenNotPermitted && err == EPERM);
    if (!ignored) return fail(ReplaceStep::Permissions, IoError::from_errno(err));
  }
  if (options.mode && ::fchmod(file.get(), *options.mode & 07777) != 0) {
    return fail(ReplaceStep::Permissions, IoError::from_errno(errno));
  }
  if (auto written = write_all(file.get(), bytes); !written.ok()) return fail(ReplaceStep::Write, written.error());
  if (options.sync && ::fsync(file.get()) != 0) return fail(ReplaceStep::Write, IoError::from_errno(errno));
  // On Linux the descriptor is gone after close() even when it reports
  // EINTR, and no write error is lost with it.
  if (::close(file.release()) != 0 && errno != EINTR) return fail(ReplaceStep::Write, IoError::from_errno(errno));
  if (::renameat(dir.get(), temp.c_str(), dir.get(), base.c_str()) != 0) {
    return fail(ReplaceStep::Rename, IoError::from_errno(errno));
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
  // A duplicate shares the offset of a descriptor read before.
  ::rewinddir(dir);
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

Result<std::vector<std::string>, IoError> list_held_dir(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return IoError::from_errno(errno);
  return list_open_dir(copy);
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
