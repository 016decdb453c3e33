// Starting the plugin runner script as a child with three new pipes, and
// the small handle the runner keeps of it (pid, reaped or not).
#pragma once

#include <filesystem>
#include <sys/types.h>

#include "core/error.hpp"
#include "core/files.hpp"

namespace tessorim {

// A started child process. Not copyable; the owner reaps it.
class RunnerChild {
 public:
  RunnerChild() = default;
  explicit RunnerChild(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }
  bool reaped() const { return pid_ <= 0 || reaped_; }
  // Sends a signal unless the child was reaped; errors are ignored.
  void signal(int sig) const;
  // Reaps the child when it has exited; true once it is gone.
  bool try_reap();
  // Waits for the child to exit and reaps it.
  void wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The parent's ends of a started child's standard streams.
struct ChildPipes {
  UniqueFd stdin_fd;   // write end
  UniqueFd stdout_fd;  // read end
  UniqueFd stderr_fd;  // read end
};

// Starts `program` with no arguments, this process's environment and
// working directory, SIGPIPE at its default action, and its three standard
// streams on new pipes. Returns the errno of the failure.
Result<RunnerChild, int> spawn_with_pipes(const std::filesystem::path& program, ChildPipes& pipes);

}  // namespace tessorim
