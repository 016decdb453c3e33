#include "plugins/helpers/helper_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/texts/os_error.hpp"
#include "plugins/helpers/child_process.hpp"

namespace tessorim {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a running program is asked whether it has ended while neither
// pipe has anything to read.
constexpr auto kWaitPoll = std::chrono::milliseconds(50);

}  // namespace

HelperResult<HelperOutput> HelperRunner::run_limited(const std::string& program, const std::vector<std::string>& args,
                                                     uint64_t timeout_secs, const RunLimits& limits) {
  auto result = run(program, args, timeout_secs);
  if (result.ok() && result.value().stdout_bytes.size() > limits.stdout_cap) {
    result.value().stdout_bytes.resize(limits.stdout_cap);
    result.value().stdout_truncated = true;
  }
  if (result.ok() && limits.stderr_to_null) result.value().stderr_bytes.clear();
  return result;
}

HelperResult<HelperOutput> ProcessHelperRunner::run(const std::string& program, const std::vector<std::string>& args,
                                                    uint64_t timeout_secs) {
  return run_limited(program, args, timeout_secs, RunLimits{});
}

HelperResult<HelperOutput> ProcessHelperRunner::run_limited(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            uint64_t timeout_secs, const RunLimits& limits) {
  const auto started = SteadyClock::now();
  const auto spawn_error = [&](int code) { return HelperError{"failed to spawn " + program + ": " + os_error_text(code)}; };

  UniqueFd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || (!limits.stderr_to_null && !make_pipe(err_read, err_write)))
    return spawn_error(errno);
  // Standard error the caller does not want goes to the null device.
  UniqueFd no_errors(limits.stderr_to_null ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1);

  pid_t pid = -1;
  // Helpers get no input: an empty standard input, never the caller's.
  UniqueFd no_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int err_fd = limits.stderr_to_null ? no_errors.get() : err_write.get();
  const int rc = spawn_in_own_group(program, args, ChildStdio{no_input.get(), out_write.get(), err_fd}, pid);
  out_write.reset();
  err_write.reset();
  if (rc != 0) return spawn_error(rc);

  ::fcntl(out_read.get(), F_SETFL, ::fcntl(out_read.get(), F_GETFL) | O_NONBLOCK);
  if (err_read.open()) ::fcntl(err_read.get(), F_SETFL, ::fcntl(err_read.get(), F_GETFL) | O_NONBLOCK);

  HelperOutput output;
  // Any time-out beyond a few decades means "no practical limit"; the cap
  // keeps the deadline arithmetic from overflowing.
  constexpr uint64_t kMaxTimeoutSecs = uint64_t{1} << 30;
  const auto deadline = started + std::chrono::seconds(std::min(timeout_secs, kMaxTimeoutSecs));
  bool ended = false;
  std::chrono::milliseconds exit_wait(1);
  for (;;) {
    if (!ended) {
      const int state = child_has_ended(pid);
      if (state < 0) {
        const int code = errno;
        kill_group_and_reap(pid);
        return HelperError{"failed to wait for helper: " + os_error_text(code)};
      }
      ended = state == 1;
    }
    // The answer is complete once the program has ended and every holder
    // of the pipes' write ends has closed them.
    if (ended && !out_read.open() && !err_read.open()) break;

    const auto now = SteadyClock::now();
    if (now >= deadline) {
      kill_group_and_reap(pid);
      return HelperError{program + " timed out after " + std::to_string(timeout_secs) + "s"};
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (out_read.open()) fds[count++] = pollfd{out_read.get(), POLLIN, 0};
    if (err_read.open()) fds[count++] = pollfd{err_read.get(), POLLIN, 0};
    // With both pipes closed only the end of the program is awaited; it
    // usually follows at once, so the first waits are short.
    std::chrono::milliseconds slice = kWaitPoll;
    if (count == 0) {
      slice = exit_wait;
      exit_wait = std::min<std::chrono::milliseconds>(exit_wait * 2, kWaitPoll);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    slice = std::max<std::chrono::milliseconds>(std::min(left, slice), std::chrono::milliseconds(1));
    const int ready = ::poll(count > 0 ? fds : nullptr, count, static_cast<int>(slice.count()));
    if (ready > 0) {
      drain_pipe(out_read, output.stdout_bytes);
      drain_pipe(err_read, output.stderr_bytes);
      // Past the cap the rest of the output is not wanted: the program is
      // stopped rather than left writing into a pipe nobody reads.
      if (output.stdout_bytes.size() > limits.stdout_cap) {
        output.stdout_bytes.resize(limits.stdout_cap);
        output.stdout_truncated = true;
        kill_group_and_reap(pid);
        output.status = ExitStatus{SIGKILL};
        return output;
      }
    }
  }

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) {
      return HelperError{"failed to wait for helper: " + os_error_text(errno)};
    }
  }
  output.status = ExitStatus{status};
  return output;
}

HelperRunner& real_helper_runner() {
  static ProcessHelperRunner runner;
  return runner;
}

HelperResult<HelperOutput> run_helper(const std::string& program, const std::vector<std::string>& args,
                                      uint64_t timeout_secs) {
  return real_helper_runner().run(program, args, timeout_secs);
}

bool timed_out(const HelperError& error) { return error.message.find(" timed out after ") != std::string::npos; }

}  // namespace tessorim
