/*
 * Creates a folder path in two passes: upwards to find what is missing, then downwards to create
 * it, setting the mode only on folders it made itself.
 */
#include "server/daemon_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace tessorim {

Result<void, IoError> create_dirs_0755(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::vector<std::filesystem::path> missing;
  // Resolves "." and ".." textually, so "/a/b/../c" is handled as "/a/c" and b is not created.
  std::filesystem::path p = dir.lexically_normal();
  while (!p.empty()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return IoError::from_errno(ENOTDIR);
      break;
    }
    // Only "does not exist" means the folder may be created; a refused access, for example, ends
    // the walk with its error.
    if (errno != ENOENT) return IoError::from_errno(errno);
    missing.push_back(p);
    std::filesystem::path parent = p.parent_path();
    // The root is its own parent, so without this check the loop would not end.
    if (parent == p) break;
    p = parent;
  }
  // The list runs from the deepest folder up, so it is walked backwards to create parents first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;  // created by someone else meanwhile
      return IoError::from_errno(errno);
    }
    // mkdir applies the umask; the daemon's folders are 0755 regardless.
    if (::chmod(it->c_str(), 0755) != 0) return IoError::from_errno(errno);
  }
  return {};
}

}  // namespace tessorim
