/*
 * Resolves fixed host paths, either unchanged or, in a simulated-host build, below the folder
 * named by TESSORIM_ROOT. The variable is read on each call, so a change to it affects later
 * lookups only.
 */
#include "core/host_paths.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

namespace tessorim::paths {

namespace {

// /proc/self/... and /proc/<pid>/... describe real processes and must never
// be redirected, even on a simulated host.
bool is_process_proc_path(std::string_view p) {
  constexpr std::string_view kProc = "/proc/";
  if (p.substr(0, kProc.size()) != kProc) return false;
  std::string_view rest = p.substr(kProc.size());
  std::string_view first = rest.substr(0, rest.find('/'));
  if (first == "self" || first == "thread-self") return true;
  // Without this check "/proc/" would pass the digit loop, which has nothing to reject.
  if (first.empty()) return false;
  for (char c : first)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::filesystem::path host_path(std::string_view fixed_path) {
#ifdef TESSORIM_SIMULATED_HOST
  if (!fixed_path.empty() && fixed_path[0] == '/' && !is_process_proc_path(fixed_path)) {
    const char* root = std::getenv("TESSORIM_ROOT");
    if (root != nullptr && root[0] != '\0') {
      std::string joined(root);
      while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
      // Joined as text because the path operator / would discard the root before an absolute path:
      // "/tmp/h/" and "/proc/stat" give "/tmp/h/proc/stat".
      joined += fixed_path;
      return std::filesystem::path(joined);
    }
  }
#else
  (void)is_process_proc_path;
#endif
  return std::filesystem::path(std::string(fixed_path));
}

bool simulated_host_build() {
#ifdef TESSORIM_SIMULATED_HOST
  return true;
#else
  return false;
#endif
}

}  // namespace tessorim::paths
