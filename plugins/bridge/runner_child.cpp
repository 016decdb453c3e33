#include "plugins/bridge/runner_child.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessorim {

namespace {

constexpr int kPipeSize = 1 << 20;

// A close-on-exec pipe whose ends both lie above the standard descriptors,
// so the dup2 onto 0, 1 or 2 in the child always yields a fresh,
// inheritable descriptor.
int make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  // The cycle record crosses as one line of megabytes; a larger pipe
  // means far fewer hand-overs between the two processes. Best effort.
  (void)::fcntl(fds[0], F_SETPIPE_SZ, kPipeSize);
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
    ::close(fds[i]);
    fds[i] = moved;
  }
  return 0;
}

}  // namespace

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int e = make_pipe(in);
  if (e == 0) e = make_pipe(out);
  if (e == 0) e = make_pipe(err);
  const auto close_all = [&] {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i) close_fd(p[i]);
  };
  if (e != 0) {
    close_all();
    return e;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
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
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (e != 0) {
    close_all();
    return e;
  }
  pipes.stdin_fd = in[1];
  pipes.stdout_fd = out[0];
  pipes.stderr_fd = err[0];
  return RunnerChild(pid);
}

}  // namespace tessorim
