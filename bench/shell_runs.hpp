// What the benchmarks that measure a peer program (the sqlite3 shell) in
// the same run share: running a shell command and the median of rounds.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace tessorim::bench {

// Runs `command` through /bin/sh; its exit status, -1 when it did not exit.
inline int run_shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The median of the rounds' times (the upper one of an even count).
inline double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A finished program run: whether it exited 0, and its peak resident
// memory in KiB as the kernel accounted it (wait4's ru_maxrss).
struct MeasuredRun {
  bool ok = false;
  long peak_rss_kib = 0;
};

// Runs argv (looked up on PATH) with standard input from `in`, output to
// `out` and errors discarded, and waits for it.
inline MeasuredRun run_measured(const std::vector<std::string>& args, const char* in, char** env,
                                const char* out = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  MeasuredRun run;
  if (spawned != 0) return run;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_rss_kib = usage.ru_maxrss;
  return run;
}

}  // namespace tessorim::bench
