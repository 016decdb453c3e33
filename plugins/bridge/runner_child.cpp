#include "plugins/bridge/runner_child.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "plugins/helpers/child_process.hpp"

extern char** environ;

namespace tessorim {

namespace {

constexpr int kPipeSize = 1 << 20;

// A pipe as make_pipe gives it, enlarged: the cycle record crosses as one
// line of megabytes, and a larger pipe means far fewer hand-overs between
// the two processes (best effort). Returns the errno of a failure.
int make_runner_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  if (!make_pipe(read_end, write_end)) return errno;
  (void)::fcntl(read_end.get(), F_SETPIPE_SZ, kPipeSize);
  return 0;
}

}  // namespace

void RunnerChild::signal(int sig) const {
  if (!reaped()) ::kill(pid_, sig);
}

bool RunnerChild::try_reap() {
  if (reaped()) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

void RunnerChild::wait() {
  while (!reaped()) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_ || (r < 0 && errno != EINTR)) reaped_ = true;
  }
}

Result<RunnerChild, int> spawn_with_pipes(const std::filesystem::path& program, ChildPipes& pipes) {
  // The child's ends close here whatever happens; the parent's go to
  // `pipes` only once the child runs.
  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  int e = make_runner_pipe(in_read, in_write);
  if (e == 0) e = make_runner_pipe(out_read, out_write);
  if (e == 0) e = make_runner_pipe(err_read, err_write);
  if (e != 0) return e;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  // The daemon ignores SIGPIPE; its children get the default action back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  e = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return e;
  pipes.stdin_fd = std::move(in_write);
  pipes.stdout_fd = std::move(out_read);
  pipes.stderr_fd = std::move(err_read);
  return RunnerChild(pid);
}

}  // namespace tessorim
