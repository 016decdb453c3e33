/*
 * Compares the base name of the first argument, the text before the first NUL, with the daemon's
 * name.
 */
#include "core/daemon_cmdline.hpp"

namespace tessorim {

bool is_daemon_cmdline(std::string_view raw_cmdline) {
  std::string_view argv0 = raw_cmdline.substr(0, raw_cmdline.find('\0'));
  const size_t slash = argv0.rfind('/');
  if (slash != std::string_view::npos) argv0 = argv0.substr(slash + 1);
  return argv0 == kDaemonProgram;
}

}  // namespace tessorim
