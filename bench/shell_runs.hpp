// What the benchmarks that measure a peer program (the sqlite3 shell) in
// the same run share: running a shell command and the median of rounds.
#pragma once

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

}  // namespace tessorim::bench
