// File and folder access shared by the daemon and the tools: owning a
// descriptor, writing a whole buffer, replacing a file whole and listing
// folders, each failure an IoError carrying the operating system's error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tessorim {

// Closes a descriptor once, when it goes out of scope or on request.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release();

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`, going on after partial and interrupted
// writes. Fails with the errno of write(), or with "failed to write whole
// buffer" when a write takes no bytes.
Result<void, IoError> write_all(int fd, std::string_view bytes);

// write_all for a non-blocking descriptor whose reader may stop reading:
// waits for room only until `deadline` (none: without a limit) and then
// fails with ETIMEDOUT, so a stuck peer cannot hold the writer for ever.
Result<void, IoError> write_all_until(int fd, std::string_view bytes,
                                      std::optional<std::chrono::steady_clock::time_point> deadline);

// The step of replace_file that failed.
enum class ReplaceStep { Create, Permissions, Write, Rename };

struct ReplaceError {
  ReplaceStep step;
  IoError error;
  // The temporary file the new content went to (empty when the failure
  // came before it had a name).
  std::filesystem::path temp;
};

// What a refused change of owner does to replace_file.
enum class OwnerFailure { Fails, IgnoredWhenNotPermitted, Ignored };

struct ReplaceOptions {
  // The mode the temporary file is created with, before the umask.
  mode_t create_mode = 0644;
  // Set on the temporary file before the write (set-id and sticky bits
  // included), so the target keeps a mode the umask would change.
  std::optional<mode_t> mode;
  // The owner and group given to the temporary file before the write.
  std::optional<std::pair<uid_t, gid_t>> owner;
  OwnerFailure owner_failure = OwnerFailure::Fails;
  // Whether the content reaches the disk before the rename, so a crash
  // right after it cannot leave an empty or partial target.
  bool sync = false;
  // Whether the temporary file is created with O_NOFOLLOW.
  bool no_follow = true;
  // Empty: the temporary file is "<path>.tmp", whatever stands there (a
  // leftover, a planted link) removed first and a failed write left for
  // the next replace to remove. Otherwise a new name beside the target,
  // this prefix and a random suffix, removed again on every failure.
  std::string unique_prefix;
};

// The fixed temporary path of a target: the same path with ".tmp" appended.
std::filesystem::path replace_temp_path(const std::filesystem::path& path);

// A replacement of a file whose new content is written in pieces, through
// a buffer of a fixed size, so a large document is never held whole. It
// takes the steps of replace_file (whose form for one piece it is) with
// the same options, failures and guarantees; a write failure is kept and
// reported by finish(). Dropped unfinished, it removes its temporary file
// and the target keeps its previous content.
class StreamedReplace {
 public:
  // The buffer size a document writer uses unless it needs another: large
  // enough that a document of megabytes takes a few writes (each write to
  // the file costs far more than the copy into the buffer).
  static constexpr size_t kBufferSize = 512 * 1024;

  // Creates the temporary file and gives it the owner and mode of the
  // options; fails as replace_file fails at Create or Permissions. The
  // pieces gather in `buffer`, made `buffer_size` bytes long, which the
  // caller keeps across replacements so that its room is not allocated and
  // touched afresh each time; a size of 0 passes every piece straight to
  // the file. `buffer` must outlive the replacement.
  [[nodiscard]] static Result<StreamedReplace, ReplaceError> begin(const std::filesystem::path& path,
                                                                   std::string& buffer,
                                                                   const ReplaceOptions& options = {},
                                                                   size_t buffer_size = kBufferSize);

  StreamedReplace(StreamedReplace&& other) noexcept = default;
  StreamedReplace& operator=(StreamedReplace&& other) = delete;
  ~StreamedReplace();

  // At least `n` bytes to write at, after the bytes already given; the
  // buffer goes to the file first when it has less room (and grows when
  // `n` is larger than it). commit() says where the written bytes end.
  char* room(size_t n);
  void commit(char* end) { used_ = static_cast<size_t>(end - buffer_->data()); }
  // Adds `bytes`; one larger than the buffer goes to the file directly.
  void append(std::string_view bytes);

  // Writes what is left, (syncs,) closes and renames over the target.
  // Fails at Write with the first failure of any write so far, or at
  // Rename; the target keeps its previous content either way.
  [[nodiscard]] Result<void, ReplaceError> finish();

 private:
  StreamedReplace() = default;
  void flush();
  ReplaceError fail(ReplaceStep step, IoError error);

  UniqueFd dir_;
  UniqueFd file_;
  std::filesystem::path folder_;
  std::string base_;
  std::string temp_;
  bool sync_ = false;
  // Whether a failed replacement removes its temporary file (a unique
  // name); a fixed one is left for the next replacement to remove.
  bool remove_on_failure_ = false;
  std::string* buffer_ = nullptr;
  size_t used_ = 0;
  // The first failed write; later bytes are dropped.
  std::optional<IoError> write_error_;
};

// Replaces `path` by `bytes` through a temporary file in the same folder:
// create, owner and mode, write, (sync,) close, rename, so a reader sees
// either the old file or the new one, never a part. The target keeps its
// previous content on every failure; a failed sync or close is a Write
// failure, since close() can report a delayed write error (NFS, a full
// disk). A target named "", "." or ".." fails to Create with EISDIR.
Result<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                        const ReplaceOptions& options = {});

// The names in the folder open at `fd`, which this takes over and closes,
// in the folder's own order without "." and "..". Fails with the errno of
// the listing.
Result<std::vector<std::string>, IoError> list_open_dir(int fd);

// The names in the folder open at `fd`, as list_open_dir, read through a
// duplicate from the folder's start, so `fd` stays open for the *at calls
// on the names. Fails with the errno of the duplicate or of the listing.
Result<std::vector<std::string>, IoError> list_held_dir(int fd);

// The names in the folder `dir`, as list_open_dir. Fails with the errno of
// opening it or of the listing.
Result<std::vector<std::string>, IoError> list_dir(const std::filesystem::path& dir);

// The names in the folder `name` below the folder open at `parent`, never
// following a symbolic link at `name`.
Result<std::vector<std::string>, IoError> list_dir_at(int parent, const std::string& name);

}  // namespace tessorim
