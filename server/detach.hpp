// Putting the daemon into the background (fork, setsid, umask 022, second
// fork, chdir /, standard streams to /dev/null) with the PID file locked,
// or keeping it in the foreground with the same locked PID file.
//
// The launching process does not exit blindly after the first fork: it
// waits on a readiness pipe until the daemon reports that it came up, or
// why it did not, so a failed start never looks like a success.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "core/files.hpp"
#include "server/daemon_error.hpp"
#include "server/pid_file.hpp"

namespace tessorim {

// The daemon's end of the readiness pipe. Reporting closes it; a daemon
// that dies before reporting closes it too, which the launcher sees as a
// failed start.
class ReadinessChannel {
 public:
  ReadinessChannel() = default;
  explicit ReadinessChannel(UniqueFd fd) : fd_(std::move(fd)) {}

  // True until ready() or failed() was called (always false in the foreground).
  bool open() const { return fd_.open(); }
  // Tells the launcher that the daemon runs.
  void ready();
  // Hands the error to the launcher, which reports it and exits with 1.
  void failed(const DaemonError& error);

 private:
  UniqueFd fd_;
};

// What detaching leaves in the process that returns from it.
struct DetachOutcome {
  // True in the daemon, false in the launching process.
  bool is_daemon = false;
  // Daemon only: the locked PID file holding the daemon's pid.
  PidFile pid_file;
  // Daemon only: the channel to report readiness on.
  ReadinessChannel readiness;
  // Launcher only: the daemon's start-up outcome as it reported it.
  std::optional<DaemonError> launch_error;
};

// Detaches and takes the PID file. Fails with the context "Failed to
// daemonize" and a cause naming the failed operation. Returns in the
// launching process once the daemon reported, and in the daemon; the
// intermediate child never returns.
Result<DetachOutcome, DaemonError> detach_with_pid_file(const std::filesystem::path& pid_path);

// The foreground form: creates the PID file's folder (0755), then opens,
// locks and writes the PID file without detaching. A running daemon's
// lock makes it fail and leaves that daemon's file unchanged.
Result<PidFile, DaemonError> foreground_pid_file(const std::filesystem::path& pid_path);

}  // namespace tessorim
