#include "server/stop_daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/texts/debug_quote.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"
#include "plugins/savers/reboot_lock.hpp"
#include "server/daemon_cli.hpp"
#include "server/daemon_dirs.hpp"
#include "server/pid_file.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_server";
constexpr const char* kLockWarning = "Could not acquire reboot lock within 10 min; sending SIGTERM anyway";

std::optional<std::string> read_raw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// Waits until no database write is in progress (the savers hold the
// reboot lock around their writes), or gives up with a warning.
std::optional<RebootLock> take_reboot_lock(const std::filesystem::path& lock_path, const StopOptions& options,
                                           Clock& clock) {
  (void)create_dirs_0755(lock_path.parent_path());
  auto lock = RebootLock::wait_for(lock_path, options.lock_give_up, options.lock_retry, clock);
  if (!lock) log_warn(kTarget, kLockWarning);
  return lock;
}

// A zombie has ended; only its parent has not reaped it yet (an init
// that reaps late, or a test that started the daemon itself).
// The state is always read from the real /proc: it is about a live process.
bool is_zombie(const std::string& pid_text) {
  auto stat = read_raw(std::filesystem::path("/proc") / pid_text / "stat");
  if (!stat) return false;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

}  // namespace

std::string display_cmdline(std::string_view raw_cmdline) {
  std::string spaced(raw_cmdline);
  for (char& c : spaced)
    if (c == '\0') c = ' ';
  std::string text = utf8_lossy(spaced);
  return std::string(trim_unicode(text));
}

DaemonStatus stop_daemon(const std::string& pidfile_option) {
  return stop_daemon(resolve_pid_file_path(pidfile_option), StopOptions{}, real_clock());
}

DaemonStatus stop_daemon(const std::filesystem::path& pid_path, const StopOptions& options, Clock& clock) {
  const std::string shown = pid_path.string();

  auto content = read_utf8_file(pid_path);
  if (!content.ok()) return DaemonError::with_cause("Cannot read PID file: " + shown, content.error());

  std::string_view stripped = trim_unicode(*content);
  auto parsed = parse_i32(stripped);
  const std::string invalid = "Invalid PID in " + shown + ": " + quote_debug(stripped);
  if (!parsed.ok()) return DaemonError(invalid, {parsed.error()});
  const int32_t pid = *parsed;
  // 0 and negative numbers would signal whole process groups.
  if (pid <= 0) return DaemonError(invalid);

  const std::string pid_text = std::to_string(pid);
  auto cmdline = read_raw(options.proc_root / pid_text / "cmdline");
  // An unreadable command line usually means the process is gone; the
  // signal below then reports that.
  if (cmdline && !is_daemon_cmdline(*cmdline)) {
    return DaemonError("PID " + pid_text + " from " + shown + " is not an tessorim-server process (cmdline: " +
                       display_cmdline(*cmdline) + ")");
  }

  std::filesystem::path lock_path =
      options.reboot_lock.empty() ? paths::host_path(paths::kRebootLock) : options.reboot_lock;
  std::optional<RebootLock> lock = take_reboot_lock(lock_path, options, clock);

  log_info(kTarget, "Sending SIGTERM to tessorim-server", {{"pid", pid}});
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
    return DaemonError("Failed to send SIGTERM to PID " + pid_text + ": " + os_error_text(errno));
  // The signal went out between two writes. The daemon finishes the tick it
  // is in, and its savers take this same lock: holding it while waiting
  // would make each of them wait out its tries and could outlast the wait.
  lock.reset();

  bool gone = false;
  for (int i = 0; i < options.exit_probes; ++i) {
    if ((::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) || is_zombie(pid_text)) {
      gone = true;
      break;
    }
    clock.sleep_for(options.probe_interval);
  }
  if (!gone) {
    std::string secs = std::to_string(options.exit_probes * options.probe_interval.count() / 1000);
    return DaemonError("tessorim-server (PID " + pid_text + ") did not stop within " + secs + " seconds");
  }

  // The daemon removes its PID file as it shuts down, so a file that is
  // already gone is what a clean stop leaves; any other failure is news.
  if (::unlink(pid_path.c_str()) != 0 && errno != ENOENT) {
    log_warn(kTarget, "Failed to remove PID file after stop",
             {{"pidfile", LogValue(shown)}, {"error", log_display(os_error_text(errno))}});
  }
  log_info(kTarget, "tessorim-server stopped");
  return {};
}

}  // namespace tessorim
