/*
 * Establishes who the caller is and which server ID that caller may query. The namespace check
 * walks from /proc through "self" to uid_map, opening each step relative to the descriptor already
 * checked, so a path cannot be redirected between two steps. Each opened object must lie on
 * procfs, and the two entries below /proc must also match the inode in their folder's listing. A
 * failure anywhere yields false, which leaves even uid 0 without host root's right to name another
 * server ID.
 */
#include "cli/frame/caller_identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim::cli {

namespace {

constexpr long kProcSuperMagic = 0x9fa0;
// The "self" link names a process id; 32 bytes is far beyond any pid.
constexpr size_t kSelfLinkBuffer = 32;

// Opens `name` relative to `dir` with close-on-exec; a name holding a NUL
// byte is refused.
UniqueFd open_relative(int dir, std::string_view name, int flags) {
  // The C string passed to openat would end at the NUL, opening a different name from the one
  // later looked up in the listing.
  if (name.find('\0') != std::string_view::npos) return UniqueFd();
  const std::string path(name);
  int fd;
  do {
    fd = ::openat(dir, path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool is_on_procfs(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return false;
  return static_cast<long>(st.f_type) == kProcSuperMagic;
}

// The inode of the entry named exactly `name` in the listing of `dir`
// (read through a duplicate descriptor from the start), or none.
std::optional<ino_t> listed_inode(int dir, std::string_view name) {
  // The duplicate lets closedir close its own descriptor while `dir` stays open for the caller.
  // Both share one read position, hence the rewind before the listing is read.
  UniqueFd dup_fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!dup_fd.open()) return std::nullopt;
  DIR* d = ::fdopendir(dup_fd.get());
  if (d == nullptr) return std::nullopt;
  dup_fd.release();  // the listing owns it now; closedir closes it
  ::rewinddir(d);
  std::optional<ino_t> found;
  while (dirent* e = ::readdir(d)) {
    if (name == e->d_name) {
      found = e->d_ino;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The opened `fd` is the entry that procfs lists as `name` in `dir`.
bool is_listed(int dir, std::string_view name, int fd) {
  // Something mounted over the entry opens with its own inode, while the listing still gives the
  // one underneath, so the two numbers differ.
  auto listed = listed_inode(dir, name);
  struct stat st {};
  return listed && ::fstat(fd, &st) == 0 && st.st_ino == *listed;
}

// Reads until end of file instead of trusting a size, since procfs files commonly report a size of
// zero.
std::optional<std::string> read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool is_blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\v' && c != '\f' && c != '\r') return false;
  return true;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f')) ++i;
    const size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f')) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

bool uid_map_is_initial(std::string_view text) {
  std::optional<std::string_view> only;
  size_t start = 0;
  // The "<=" admits one last empty piece after a final line feed; it counts as blank and changes
  // nothing. Empty text gives just that piece, so no line is found and the result is false.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) {
      if (only) return false;
      only = line;
    }
    start = end + 1;
  }
  if (!only) return false;
  const auto fields = split_blanks(*only);
  // Fields are compared as text after splitting on blanks, so the padding in uid_map does not
  // matter. A typical container map such as "0 100000 65536" fails on its second field.
  return fields.size() == 3 && fields[0] == "0" && fields[1] == "0" && fields[2] == "4294967295";
}

bool caller_in_initial_userns() {
  // The real /proc of this process: never redirected on a simulated host.
  const UniqueFd proc = open_relative(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY);
  if (!proc.open() || !is_on_procfs(proc.get())) return false;

  char target[kSelfLinkBuffer];
  const ssize_t len = ::readlinkat(proc.get(), "self", target, sizeof target);
  // readlinkat adds no terminator and cuts a long target silently, so a length that fills the
  // buffer may be a truncated name and is refused.
  if (len < 0 || static_cast<size_t>(len) >= sizeof target) return false;
  const std::string_view self(target, static_cast<size_t>(len));
  if (!is_valid_utf8(self)) return false;

  const UniqueFd pid_dir = open_relative(proc.get(), self, O_RDONLY | O_DIRECTORY);
  if (!pid_dir.open() || !is_on_procfs(pid_dir.get())) return false;
  if (!is_listed(proc.get(), self, pid_dir.get())) return false;

  const UniqueFd map = open_relative(pid_dir.get(), "uid_map", O_RDONLY);
  if (!map.open() || !is_on_procfs(map.get())) return false;
  if (!is_listed(pid_dir.get(), "uid_map", map.get())) return false;

  auto text = read_all(map.get());
  return text && uid_map_is_initial(*text);
}

// getuid returns the real uid, so a set-uid binary does not make its caller count as root.
Caller current_caller() { return Caller{static_cast<uint32_t>(::getuid()), caller_in_initial_userns()}; }

std::optional<std::string> effective_server_id(const Config& config, const std::optional<std::string>& requested,
                                               const Caller& caller) {
  // Host root may name any ID, even one absent from the settings. For everyone else a differing
  // request is refused, not replaced by the settings' ID.
  if (requested && caller.is_host_root()) return *requested;
  if (requested && *requested != config.server_id) return std::nullopt;
  return config.server_id;
}

}  // namespace tessorim::cli
