// Test helper: runs a piece of a test in a forked child whose files cannot
// grow past a given size, so a write fails part-way with EFBIG, as on a
// full disk, without touching the rest of the test process.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tessorim::testing {

// The exit status of a child that ran `body` with its file-size limit at
// `bytes` (a write past it fails with EFBIG instead of ending the child):
// what `body` returned, 125 when the limit could not be set, -1 when the
// child could not be started or did not exit normally.
inline int run_with_file_size_limit(rlim_t bytes, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tessorim::testing
