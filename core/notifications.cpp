#include "core/notifications.hpp"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"

namespace tessorim {

bool notifications_disabled_for_home(std::string_view home_dir) {
  std::string dir_path(home_dir);
  dir_path += '/';
  dir_path += kOptOutDirName;
  if (dir_path.find('\0') != std::string::npos) return false;

  // Opening the directory without following a link, then looking at the
  // marker relative to it, keeps a user from pointing either at a file of
  // someone else's.
  const UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.open()) return false;
  struct stat st;
  const std::string marker(kOptOutFileName);
  if (::fstatat(dir.get(), marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode);
}

}  // namespace tessorim
