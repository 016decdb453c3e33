/*
 * Wraps POSIX calls for writing whole buffers, replacing files and listing folders. A replacement
 * runs begin(), then append() or room() with commit(), then finish(), which renames the temporary
 * file over the target. Pieces gather in the caller's buffer, with used_ marking its filled part,
 * and a failed write is kept in write_error_ until finish() reports it. An open file_ means the
 * replacement is still unfinished, and the destructor relies on that. The listing functions end in
 * list_open_dir, which takes over the descriptor it is given.
 */
#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

namespace tessorim {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::release() {
  // The member is set to -1 before the value is handed out, so the destructor finds nothing to
  // close and the caller becomes the only owner.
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
    // Without this exit a write that takes no bytes would leave `left` unchanged and the loop
    // would never end.
    if (n == 0) return IoError::custom("failed to write whole buffer");
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Result<void, IoError> write_all_until(int fd, std::string_view bytes,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return IoError::custom("failed to write whole buffer");
    if (errno == EINTR) continue;
    // Only a full descriptor goes on to the wait below. The deadline is therefore looked at only
    // when there is no room, and a write that makes progress is not cut short by it.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoError::from_errno(errno);
    int wait_ms = -1;
    if (deadline) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) return IoError::from_errno(ETIMEDOUT);
      // Rounded up, so the wait never ends just short of the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      // The wait is capped at the largest int poll() accepts, about 24.8 days in milliseconds. A
      // longer deadline just takes another turn of the loop, as does a wait that runs out: the
      // write is tried once more before ETIMEDOUT is returned.
      wait_ms = static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
    }
    pollfd room{fd, POLLOUT, 0};
    // A reader that went away shows as POLLERR; the next write reports it.
    if (::poll(&room, 1, wait_ms) < 0 && errno != EINTR) return IoError::from_errno(errno);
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
  // The bounds are inclusive and cover the 62 letters and digits, leaving out the terminating zero
  // at index 62.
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
    // The result of the removal is not needed: if something still stands at the name, O_EXCL makes
    // this call fail with EEXIST.
    const int fd = ::openat(dir, temp.c_str(), flags, options.create_mode);
    if (fd < 0) return IoError::from_errno(errno);
    return fd;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = options.unique_prefix + random_suffix();
    const int fd = ::openat(dir, temp.c_str(), flags, options.create_mode);
    if (fd >= 0) return fd;
    // Only a name already taken is worth another suffix; other errors, such as a missing
    // permission, would come back on each of the 100 attempts.
    if (errno != EEXIST) return IoError::from_errno(errno);
  }
  return IoError::from_errno(EEXIST);
}

}  // namespace

Result<StreamedReplace, ReplaceError> StreamedReplace::begin(const std::filesystem::path& path, std::string& buffer,
                                                             const ReplaceOptions& options, size_t buffer_size) {
  StreamedReplace out;
  out.base_ = path.filename().string();
  // A path ending in a slash, such as "/a/b/", has an empty filename and is refused here, before
  // anything is created.
  if (out.base_.empty() || out.base_ == "." || out.base_ == "..") {
    return ReplaceError{ReplaceStep::Create, IoError::from_errno(EISDIR), {}};
  }
  out.folder_ = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The folder is held open so the temporary file, its removal and the
  // rename all happen in the same folder even if a component is renamed.
  out.dir_.reset(::open(out.folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.dir_.open()) return ReplaceError{ReplaceStep::Create, IoError::from_errno(errno), {}};

  auto created = create_temp(out.dir_.get(), out.base_, options, out.temp_);
  // create_temp sets the name before it tries to open it, so the error can carry the path. file_
  // is not open yet, so the destructor removes nothing.
  if (!created.ok()) return ReplaceError{ReplaceStep::Create, created.error(), out.folder_ / out.temp_};
  out.file_.reset(created.value());
  out.sync_ = options.sync;
  out.remove_on_failure_ = !options.unique_prefix.empty();

  // The owner is changed before the mode because a change of owner can clear the set-id bits,
  // which the fchmod below then puts back.
  if (options.owner && ::fchown(out.file_.get(), options.owner->first, options.owner->second) != 0) {
    const int err = errno;
    const bool ignored = options.owner_failure == OwnerFailure::Ignored ||
                         (options.owner_failure == OwnerFailure::IgnoredWhenNotPermitted && err == EPERM);
    if (!ignored) return out.fail(ReplaceStep::Permissions, IoError::from_errno(err));
  }
  // The mask keeps the permission, set-id and sticky bits and drops the file type, so a full
  // st_mode of 0100644 becomes 0644.
  if (options.mode && ::fchmod(out.file_.get(), *options.mode & 07777) != 0) {
    return out.fail(ReplaceStep::Permissions, IoError::from_errno(errno));
  }
  if (buffer.size() != buffer_size) buffer.resize(buffer_size);
  out.buffer_ = &buffer;
  return out;
}

StreamedReplace::~StreamedReplace() {
  // Dropped before finish(): the partial file is ours alone to remove,
  // whatever its name.
  if (file_.open()) {
    file_.reset();
    (void)::unlinkat(dir_.get(), temp_.c_str(), 0);
  }
}

ReplaceError StreamedReplace::fail(ReplaceStep step, IoError error) {
  // Closing first also keeps the destructor from removing the file, so a fixed temporary name
  // stays behind unless remove_on_failure_ is set. After a failed close or rename the descriptor
  // is already given up and this does nothing.
  file_.reset();
  if (remove_on_failure_) (void)::unlinkat(dir_.get(), temp_.c_str(), 0);
  return ReplaceError{step, std::move(error), folder_ / temp_};
}

void StreamedReplace::flush() {
  if (used_ != 0 && !write_error_) {
    if (auto written = write_all(file_.get(), std::string_view(buffer_->data(), used_)); !written.ok())
      write_error_ = written.error();
  }
  // The buffer counts as empty even after a failed write, so callers can go on adding bytes, which
  // are dropped, until finish() reports the failure.
  used_ = 0;
}

char* StreamedReplace::room(size_t n) {
  if (buffer_->size() - used_ < n) {
    flush();
    // The flush has set used_ to 0, so no pending bytes depend on the old storage. Growing may
    // move the buffer, so pointers from an earlier room() are no longer valid.
    if (buffer_->size() < n) buffer_->resize(n);
  }
  return buffer_->data() + used_;
}

void StreamedReplace::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (buffer_->size() - used_ >= bytes.size()) {
    std::memcpy(buffer_->data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return;
  }
  // The earlier bytes must reach the file before the new ones, or a large piece written directly
  // would overtake them. With a 10-byte buffer holding 6, a piece of 5 flushes the 6 and is then
  // buffered, while a piece of 20 flushes them and goes straight to the file.
  flush();
  if (bytes.size() <= buffer_->size()) {
    std::memcpy(buffer_->data(), bytes.data(), bytes.size());
    used_ = bytes.size();
  } else if (!write_error_) {
    if (auto written = write_all(file_.get(), bytes); !written.ok()) write_error_ = written.error();
  }
}

Result<void, ReplaceError> StreamedReplace::finish() {
  // A second call, or one after a failure, finds the descriptor closed and gets EBADF instead of
  // renaming again.
  if (!file_.open()) return ReplaceError{ReplaceStep::Write, IoError::from_errno(EBADF), folder_ / temp_};
  flush();
  if (write_error_) return fail(ReplaceStep::Write, *write_error_);
  if (sync_ && ::fsync(file_.get()) != 0) return fail(ReplaceStep::Write, IoError::from_errno(errno));
  // On Linux the descriptor is gone after close() even when it reports
  // EINTR, and no write error is lost with it.
  if (::close(file_.release()) != 0 && errno != EINTR) return fail(ReplaceStep::Write, IoError::from_errno(errno));
  // Both names are resolved against the held folder, so the rename stays within one file system
  // and swaps the target in a single step.
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), base_.c_str()) != 0) {
    return fail(ReplaceStep::Rename, IoError::from_errno(errno));
  }
  return {};
}

Result<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                        const ReplaceOptions& options) {
  // No buffer: the bytes go to the file in one write, as they are.
  std::string none;
  // With a buffer of size 0, append() finds no room for a non-empty piece and writes it directly.
  // Empty `bytes` write nothing and the target becomes an empty file.
  auto started = StreamedReplace::begin(path, none, options, 0);
  if (!started.ok()) return std::move(started).error();
  StreamedReplace& file = started.value();
  file.append(bytes);
  return file.finish();
}

Result<std::vector<std::string>, IoError> list_open_dir(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // fdopendir did not take the descriptor over, so it is closed here, with errno saved first
    // because close() may change it.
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
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call, since storing the name may have changed it.
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return IoError::from_errno(err);
  return names;
}

Result<std::vector<std::string>, IoError> list_held_dir(int fd) {
  // Closing the listing closes its descriptor, so the copy is given away and the caller's `fd`
  // stays open.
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
