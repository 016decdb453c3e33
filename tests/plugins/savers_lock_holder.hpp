// Test support: holds the reboot lock from another process, with the
// util-linux `flock -x` command run as a child in its own process group,
// until the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace tessorim::testing {

class ForeignLockHolder {
 public:
  // Starts `flock -x -o <path> sh -c 'echo locked; exec sleep 30'` and
  // waits until it reports that it holds the lock.
  explicit ForeignLockHolder(const std::filesystem::path& path) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string p = path.string();
    const char* argv[] = {"flock", "-x", "-o", p.c_str(), "sh", "-c", "echo locked; exec sleep 30", nullptr};
    if (::posix_spawnp(&pid_, "flock", &actions, &attr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    char buf[16] = {};
    ready_ = pid_ > 0 && ::read(fds[0], buf, sizeof buf - 1) > 0 && std::string(buf).rfind("locked", 0) == 0;
    ::close(fds[0]);
  }
  ~ForeignLockHolder() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ForeignLockHolder(const ForeignLockHolder&) = delete;
  ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tessorim::testing
