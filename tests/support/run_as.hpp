// Test helper: runs a built program to its end and captures what it
// writes, on the host as it is, as an ordinary user (setpriv), in a user
// namespace of its own (unshare --user --map-root-user) or with a tmpfs
// over /proc in a mount namespace of its own. Tests that need root for
// this fail under CI (CI=true) and skip elsewhere.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugins/helpers/helper_runner.hpp"

namespace tessorim::testing {

// How a program run ended.
struct ProgramRun {
  bool started = false;  // false when it could not be run at all
  int exit_code = -1;    // -1 unless it exited normally
  std::string out;
  std::string err;
};

// Runs argv[0] (an absolute path) with the rest of argv, at most 60 s.
inline ProgramRun run_program(const std::vector<std::string>& argv) {
  ProgramRun run;
  if (argv.empty()) return run;
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto r = ProcessHelperRunner().run(argv.front(), args, 60);
  if (!r.ok()) {
    run.err = r.error().message;
    return run;
  }
  run.started = true;
  const int status = r.value().status.wait_status;
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.out = std::move(r.value().stdout_bytes);
  run.err = std::move(r.value().stderr_bytes);
  return run;
}

inline std::vector<std::string> with_prefix(std::vector<std::string> prefix, const std::vector<std::string>& argv) {
  prefix.insert(prefix.end(), argv.begin(), argv.end());
  return prefix;
}

// As an ordinary user: real and effective ids set, no supplementary groups.
inline ProgramRun run_as_user(uint32_t uid, uint32_t gid, const std::vector<std::string>& argv) {
  return run_program(with_prefix({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(gid), "--clear-groups", "--"},
                                 argv));
}

// As root of a user namespace of its own (mapped onto the caller).
inline ProgramRun run_in_foreign_userns(const std::vector<std::string>& argv) {
  return run_program(with_prefix({"/usr/bin/unshare", "--user", "--map-root-user", "--"}, argv));
}

// With a tmpfs mounted over /proc in a private mount namespace, dressed
// as procfs: a "self" link to a process folder whose uid_map holds the
// initial namespace's map.
inline ProgramRun run_with_fake_proc(const std::vector<std::string>& argv) {
  return run_program(with_prefix({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                  "mount -t tmpfs tmpfs /proc && mkdir /proc/1 && "
                                  "echo '         0          0 4294967295' > /proc/1/uid_map && "
                                  "ln -s 1 /proc/self && exec \"$@\"",
                                  "sh"},
                                 argv));
}

// A process that the daemon check takes for the daemon when its first
// argument is named tessorim-server. Returns once the program runs (the
// pipe's write end closes on exec), so its command line is the new one.
inline pid_t start_process(const char* argv0) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::execl("/bin/sleep", argv0, "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char c;
  while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  return pid;
}

// Ends a process of start_process and reaps it.
inline void end_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// True when the tests run under CI, where nothing may be skipped.
inline bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace tessorim::testing

// Ends the test unless it runs as root: a failure under CI, a skip elsewhere.
#define TESSORIM_REQUIRE_ROOT()                                                 \
  do {                                                                          \
    if (::geteuid() != 0) {                                                     \
      if (::tessorim::testing::running_under_ci()) FAIL() << "needs root in CI"; \
      GTEST_SKIP() << "needs root";                                             \
    }                                                                           \
  } while (0)
