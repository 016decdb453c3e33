/*
 * Walks from a path up to the host's root and refuses at the first entry that root does not own or
 * that group or others may write. The file check resolves links first and walks the canonical
 * path; the directory check walks the path as spelled. An empty result means every test passed,
 * and a failed system call counts as a refusal with its own reason.
 */
#include "plugins/bridge/trust_check.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/host_paths.hpp"
#include "core/texts/os_error.hpp"

namespace tessorim {

namespace {

// Either bit is enough to refuse: 0775 leaves 020 and 1777 leaves 022, so the sticky bit excuses
// nothing, while 0755 leaves 0.
constexpr unsigned kGroupOrOtherWrite = 022;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The lexical parent: the path less its last component, with repeated and
// trailing separators ignored. "/" and a path without a separator have none.
std::optional<std::string> lexical_parent(std::string_view path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::string_view trimmed = path.substr(0, end);
  if (trimmed == "/") return std::nullopt;
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // "/usr//lib/" is trimmed to "/usr//lib", its last separator is at 5, and stepping back over the
  // doubled one gives "/usr". For "/usr" the separator is at 0, hence the "/" case below. Each
  // result is shorter than its input, so the walks end.
  size_t parent_end = slash;
  while (parent_end > 1 && trimmed[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return std::string("/");
  return std::string(trimmed.substr(0, parent_end));
}

std::optional<std::string> canonical_path(const std::string& path, int& err) {
  // With a null buffer realpath allocates the result, which has to be freed once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    err = errno;
    return std::nullopt;
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Where the walks over a path's ancestors end: "/" on a host, and the
// simulated root in a simulated-host build (which usually lies below a
// world-writable /tmp that is no part of the host it plays).
std::string ancestor_walk_end() {
  // Trailing separators go because the walks compare this text with lexical_parent results, which
  // carry none.
  std::string end = paths::host_path("/").string();
  while (end.size() > 1 && end.back() == '/') end.pop_back();
  return end;
}

}  // namespace

std::string mode_octal_text(unsigned mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", mode & 07777u);
  return buf;
}

std::optional<std::string> check_trusted_file(std::string_view path_view) {
  const std::string path(path_view);
  if (has_nul(path_view)) return path + " contains an interior NUL";

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return "cannot open " + path + ": " + os_error_text(errno);
  struct stat st {};
  const int rc = ::fstat(fd.get(), &st);
  // Saved before the descriptor is closed, since closing may overwrite errno.
  const int stat_err = errno;
  fd.reset();
  if (rc != 0) return "cannot stat " + path + ": " + os_error_text(stat_err);
  if (st.st_uid != 0) return path + " is owned by uid " + std::to_string(st.st_uid) + ", not root";
  if ((st.st_mode & kGroupOrOtherWrite) != 0)
    return path + " is group- or world-writable (mode " + mode_octal_text(st.st_mode) + ")";

  int err = 0;
  const std::optional<std::string> canonical = canonical_path(path, err);
  if (!canonical) return "cannot canonicalize " + path + ": " + os_error_text(err);
  int root_err = 0;
  // Resolved like the file's own path, or a root reached through a link would never match an
  // ancestor. If that fails, the walk goes on to "/".
  const std::string root = canonical_path(ancestor_walk_end(), root_err).value_or("/");

  std::optional<std::string> dir = lexical_parent(*canonical);
  while (dir) {
    if (has_nul(*dir)) return *dir + " contains an interior NUL";
    struct stat ds {};
    if (::lstat(dir->c_str(), &ds) != 0) return "cannot stat ancestor " + *dir + ": " + os_error_text(errno);
    if (ds.st_uid != 0) return "ancestor " + *dir + " is owned by uid " + std::to_string(ds.st_uid) + ", not root";
    if ((ds.st_mode & kGroupOrOtherWrite) != 0)
      return "ancestor " + *dir + " is group- or world-writable (mode " + mode_octal_text(ds.st_mode) + ")";
    // Compared only after the tests, so the root itself is checked too.
    if (*dir == root) break;
    dir = lexical_parent(*dir);
  }
  return std::nullopt;
}

std::optional<std::string> check_trusted_dir(std::string_view path_view) {
  const std::string path(path_view);
  if (path.empty() || path[0] != '/') return path + " is not an absolute path";
  // A NUL byte would silently cut the path that the system call sees.
  if (has_nul(path_view)) return path + " contains an interior NUL";

  const std::string end = ancestor_walk_end();
  std::optional<std::string> p = path;
  while (p) {
    struct stat st {};
    if (::lstat(p->c_str(), &st) != 0) return "cannot lstat " + *p + ": " + os_error_text(errno);
    // Tested before the mode, because Linux gives links mode 0777 and the reason would otherwise
    // speak of a writable entry.
    if (S_ISLNK(st.st_mode)) return *p + " is a symlink";
    if (st.st_uid != 0) return *p + " is owned by uid " + std::to_string(st.st_uid) + ", not root";
    if ((st.st_mode & kGroupOrOtherWrite) != 0)
      return *p + " is group- or world-writable (mode " + mode_octal_text(st.st_mode) + ")";
    if (*p == end) break;
    p = lexical_parent(*p);
  }
  return std::nullopt;
}

}  // namespace tessorim
