/*
 * Narrows the answer step by step, from the PID file's text to the process and then its command
 * line, returning as soon as one step decides. Once the process is known to exist, doubt counts as
 * Running.
 */
#include "cli/frame/daemon_state.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "core/daemon_cmdline.hpp"
#include "core/text_file.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim::cli {

DaemonState daemon_running(const std::filesystem::path& pid_file, const std::filesystem::path& proc_root) {
  auto text = read_utf8_file(pid_file);
  if (!text.ok()) return DaemonState::Stopped;
  auto pid = parse_i32(trim_unicode(*text));
  // Zero and negative numbers must stop here, because kill would take them as process groups.
  if (!pid.ok() || *pid <= 0) return DaemonState::Dead;
  // Signal 0 delivers nothing and only tests whether the process can be signalled.
  if (::kill(static_cast<pid_t>(*pid), 0) != 0) {
    // A refused probe means the process exists.
    return errno == ESRCH ? DaemonState::Dead : DaemonState::Running;
  }
  std::ifstream in(proc_root / std::to_string(*pid) / "cmdline", std::ios::binary);
  if (!in) return DaemonState::Running;
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return DaemonState::Running;
  return is_daemon_cmdline(cmdline) ? DaemonState::Running : DaemonState::Dead;
}

}  // namespace tessorim::cli
