/*
 * Prepares the daemon process and its locked PID file, either detached from the terminal or in the
 * foreground. Detaching forks twice and leaves a pipe between the launcher and the daemon: the
 * launcher blocks on it until the daemon reports that it is ready, sends an error, or ends. The
 * daemon's caller receives the PID file and the write end, and must report through that channel
 * once its own start-up is done. The foreground path needs no pipe and returns its errors
 * directly.
 */
#include "server/detach.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/texts/os_error.hpp"
#include "server/daemon_dirs.hpp"

namespace tessorim {

namespace {

// The first byte on the pipe tells the two reports apart; only the error report has text after it.
constexpr char kReadyByte = 'R';
constexpr char kErrorByte = 'E';
constexpr const char* kDaemonizeContext = "Failed to daemonize";

// A code of 0 leaves the number out. With code 11, "unable to fork" becomes "unable to fork, errno
// 11".
DaemonError daemonize_error(const std::string& operation, int code) {
  std::string cause = operation;
  if (code != 0) cause += ", errno " + std::to_string(code);
  return DaemonError(kDaemonizeContext, {cause});
}

// The error travels as 'E', the message, then each cause, NUL-separated.
std::string encode_error(const DaemonError& error) {
  std::string out(1, kErrorByte);
  out += error.message();
  for (const auto& cause : error.causes()) {
    out.push_back('\0');
    out += cause;
  }
  return out;
}

// Reverses encode_error, starting at 1 to skip the tag byte. For "E", "a", NUL, "b" it finds the
// NUL at 2, stores "a", goes on at 3 and stores "b": message "a", cause "b". The loop stores at
// least one part, so front() is valid even when nothing follows the tag.
DaemonError decode_error(const std::string& data) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (true) {
    size_t nul = data.find('\0', start);
    parts.push_back(data.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  std::string message = parts.front();
  parts.erase(parts.begin());
  return DaemonError(std::move(message), std::move(parts));
}

// The launching process: reads the daemon's report, reaps the first child.
DetachOutcome wait_for_daemon(UniqueFd read_fd, pid_t first_child) {
  std::string data;
  char buf[4096];
  // An error can arrive in several pieces, so it is read until the end of the stream. The ready
  // byte is complete by itself and ends the loop at once.
  while (true) {
    ssize_t n = ::read(read_fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data[0] == kReadyByte) break;
  }
  read_fd.reset();
  int status = 0;
  // The first child exits right after the second fork, so this wait does not last as long as the
  // daemon. It is repeated when a signal interrupts it.
  while (::waitpid(first_child, &status, 0) < 0 && errno == EINTR) {
  }

  DetachOutcome outcome;
  outcome.is_daemon = false;
  if (!data.empty() && data[0] == kReadyByte) return outcome;
  if (!data.empty() && data[0] == kErrorByte) {
    outcome.launch_error = decode_error(data);
  } else {
    // The stream ended, or reading failed, before a known report arrived, for instance because the
    // daemon was killed during start-up.
    outcome.launch_error = DaemonError(kDaemonizeContext, {"the daemon exited before it was ready"});
  }
  return outcome;
}

// Child-side failure: hand the error to the launcher and leave at once.
[[noreturn]] void fail_in_child(int write_fd, const DaemonError& error) {
  (void)write_all(write_fd, encode_error(error));
  ::_exit(1);
}

// Gives the launcher's wording for each step; the last return serves only values outside the enum.
std::string pid_file_cause(PidFileStep step) {
  switch (step) {
    case PidFileStep::PathHasNul: return "pid_file option contains NUL";
    case PidFileStep::Open: return "unable to open pid file";
    case PidFileStep::NotRegular: return "unable to open pid file: not a regular file";
    case PidFileStep::Lock: return "unable to lock pid file";
    case PidFileStep::Truncate: return "unable to truncate pid file";
    case PidFileStep::Write: return "unable to write self pid to pid file";
    case PidFileStep::ShortWrite: return "unable to write self pid to pid file due to unknown reason";
  }
  return "unable to open pid file";
}

}  // namespace

void ReadinessChannel::ready() {
  // A channel reports once: the descriptor is closed after the first report, so a later call to
  // either method does nothing.
  if (!fd_.open()) return;
  (void)write_all(fd_.get(), std::string(1, kReadyByte));
  fd_.reset();
}

void ReadinessChannel::failed(const DaemonError& error) {
  if (!fd_.open()) return;
  (void)write_all(fd_.get(), encode_error(error));
  // Closing is part of the message, since the launcher reads an error until the end of the stream.
  fd_.reset();
}

Result<DetachOutcome, DaemonError> detach_with_pid_file(const std::filesystem::path& pid_path) {
  int fds[2];
  // Close-on-exec: programs the daemon starts must not hold the write end,
  // or a daemon that died would never be seen as gone.
  if (::pipe2(fds, O_CLOEXEC) != 0) return daemonize_error("unable to create readiness pipe", errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const int write_fd = write_end.get();

  pid_t first = ::fork();
  if (first < 0) return daemonize_error("unable to fork", errno);
  if (first > 0) {
    // The launcher must drop its own copy of the write end, or its read would never see the end of
    // the stream when the daemon dies.
    write_end.reset();
    return wait_for_daemon(std::move(read_end), first);
  }

  // First child.
  read_end.reset();
  // The daemon no longer keeps the launch folder in use. The PID file is opened after this, so a
  // relative path would be resolved against "/".
  if (::chdir("/") != 0) fail_in_child(write_fd, daemonize_error("unable to change directory", errno));
  // Works because a freshly forked child does not lead a process group; the new session has no
  // controlling terminal.
  if (::setsid() < 0) fail_in_child(write_fd, daemonize_error("unable to create new session", errno));
  ::umask(022);
  pid_t second = ::fork();
  if (second < 0) fail_in_child(write_fd, daemonize_error("unable to fork", errno));
  // _exit skips exit handlers and stream flushing, so output buffered before the fork is not
  // written a second time.
  if (second > 0) ::_exit(0);

  // The daemon: not a session leader, so it can never get a terminal back.
  // Until the PID file is written, a failure goes to the launcher only.
  auto pid_file = PidFile::open_locked(pid_path);
  if (!pid_file.ok()) {
    fail_in_child(write_fd, daemonize_error(pid_file_cause(pid_file.error().step), pid_file.error().code));
  }

  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull < 0) {
    fail_in_child(write_fd, daemonize_error("unable to open /dev/null", errno));
  }
  // If a standard stream was closed and /dev/null already took its number, dup2 onto the same
  // number changes nothing.
  if (::dup2(devnull, STDIN_FILENO) < 0 || ::dup2(devnull, STDOUT_FILENO) < 0 ||
      ::dup2(devnull, STDERR_FILENO) < 0) {
    fail_in_child(write_fd, daemonize_error("unable to redirect standard streams to /dev/null", errno));
  }
  // Not an owned descriptor: when a standard stream was closed, /dev/null
  // came up as that stream and must stay; otherwise its close is checked.
  if (devnull > STDERR_FILENO && ::close(devnull) != 0) {
    fail_in_child(write_fd, daemonize_error("unable to close /dev/null", errno));
  }

  // The PID is taken here, after both forks, because each fork gives the process a new one.
  auto written = pid_file->write_pid(::getpid());
  if (!written.ok()) {
    fail_in_child(write_fd, daemonize_error(pid_file_cause(written.error().step), written.error().code));
  }

  // The PID file and the write end pass to the caller. The launcher keeps waiting until the caller
  // reports or this process ends.
  DetachOutcome outcome;
  outcome.is_daemon = true;
  outcome.pid_file = std::move(*pid_file);
  outcome.readiness = ReadinessChannel(std::move(write_end));
  return outcome;
}

// Creates the PID file's folder first, then opens, locks and writes the file in the current
// process, without changing folder, session or streams.
Result<PidFile, DaemonError> foreground_pid_file(const std::filesystem::path& pid_path) {
  const std::string shown = pid_path.string();
  std::filesystem::path parent = pid_path.parent_path();
  // A bare file name has no parent part, so there is no folder to create.
  if (!parent.empty()) {
    auto made = create_dirs_0755(parent);
    if (!made.ok()) return DaemonError(made.error().display());
  }
  auto pid_file = PidFile::open_locked(pid_path);
  if (!pid_file.ok()) {
    const PidFileError& e = pid_file.error();
    // Steps that an error number would not explain get fixed words. A failed lock gets its own
    // message, as it usually means that another process holds the file.
    switch (e.step) {
      case PidFileStep::PathHasNul:
        return DaemonError("Failed to open PID file: " + shown, {"pid_file option contains NUL"});
      case PidFileStep::NotRegular:
        return DaemonError("Failed to open PID file: " + shown, {"not a regular file"});
      case PidFileStep::Lock:
        return DaemonError("Failed to lock PID file: " + shown + " (is another tessorim-server running?)",
                           {os_error_text(e.code)});
      default:
        return DaemonError("Failed to open PID file: " + shown, {os_error_text(e.code)});
    }
  }
  // Written only once the lock is held, so a second daemon that fails to get the lock returns
  // before it writes its own PID.
  auto written = pid_file->write_pid(::getpid());
  if (!written.ok()) {
    const PidFileError& e = written.error();
    // A short write is described in words instead of by the text of an error number.
    std::string cause = e.step == PidFileStep::ShortWrite ? "short write" : os_error_text(e.code);
    return DaemonError("Failed to write PID file: " + shown, {cause});
  }
  return std::move(*pid_file);
}

}  // namespace tessorim
