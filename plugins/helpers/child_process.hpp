// The process set-up every program the system starts shares: pipes that
// stay clear of the standard descriptors, a child in a process group of
// its own with SIGPIPE at its default action, a non-blocking look at
// whether it has ended, and the kill of its whole group.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/files.hpp"

namespace tessorim {

// A close-on-exec pipe whose ends both lie above the standard descriptors,
// so the child's dup2 onto 0, 1 and 2 never meets an end that is already
// one of them. False with errno set on failure.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end);

// The descriptors a child gets as its standard input, output and error;
// -1 leaves the parent's own in place.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `program` (an absolute path, no shell) with `args` in a process
// group of its own, SIGPIPE at its default action and no blocked signals.
// Returns 0 with `pid` set, or the errno of the failed start.
int spawn_in_own_group(const std::string& program, const std::vector<std::string>& args, const ChildStdio& stdio,
                       pid_t& pid);

// Whether the child has ended, asked without blocking and without reaping
// it: 1 ended, 0 still running, -1 error (errno set).
int child_has_ended(pid_t pid);

// Kills the child and everything in its process group, then reaps the
// child within a bounded time. The child must not be reaped yet, so its
// pid (and group id) cannot have been reused. Failures are ignored.
void kill_group_and_reap(pid_t pid);

// Reads what a non-blocking pipe holds now into `buffer`, a bounded number
// of chunks per call. Closes the pipe at end of file and on a read error
// (what was read so far is kept).
void drain_pipe(UniqueFd& pipe, std::string& buffer);

}  // namespace tessorim
