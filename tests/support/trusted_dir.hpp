// Test helper: a folder for fixtures that must pass the system's trust
// checks (every folder above them owned by root and writable by nobody
// else). That is the build tree when it sits in such a place; a checkout
// below /tmp or another shared folder gets a folder under /run instead.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tessorim::testing {

inline std::filesystem::path trusted_scratch_base(const std::filesystem::path& build_dir) {
  const std::filesystem::path p = std::filesystem::absolute(build_dir);
  bool safe = true;
  for (std::filesystem::path a = p;; a = a.parent_path()) {
    struct stat st {};
    if (::stat(a.c_str(), &st) == 0 && ((st.st_mode & 022) != 0 || st.st_uid != 0)) safe = false;
    if (a == a.parent_path()) break;
  }
  std::filesystem::path base =
      safe ? p / "trust-fixtures" : std::filesystem::path("/run") / ("tessorim-trust-fixtures-" + std::to_string(::getuid()));
  std::filesystem::create_directories(base);
  ::chmod(base.c_str(), 0755);
  return base;
}

}  // namespace tessorim::testing
