#include "plugins/helpers/helper_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/texts/os_error.hpp"

extern char** environ;

namespace tessorim {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a running program is asked whether it has ended while neither
// pipe has anything to read.
constexpr auto kWaitPoll = std::chrono::milliseconds(50);
// How long reaping a killed program may take before it is given up.
constexpr auto kReapLimit = std::chrono::seconds(2);
constexpr size_t kReadChunk = 65536;
// Chunks read from one pipe before the deadline is looked at again, so a
// program that writes without pause cannot keep the runner from it.
constexpr int kChunksPerDrain = 16;

// Closes a descriptor once, when it goes out of scope or on request.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A pipe whose ends both lie above the standard descriptors, so the
// child's dup2 onto 1 and 2 never meets an end that is already 1 or 2.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int& fd : fds) {
    if (fd <= STDERR_FILENO) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      ::close(fd);
      fd = moved;
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return read_end.open() && write_end.open();
}

// Reads what a pipe holds now into `buffer`. Closes the pipe at end of
// file and on a read error (what was read so far is kept).
void drain(Fd& pipe, std::string& buffer) {
  char chunk[kReadChunk];
  for (int i = 0; i < kChunksPerDrain && pipe.open(); ++i) {
    const ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      pipe.reset();
    }
  }
}

// Kills the program and everything in its process group, then reaps the
// program within a bounded time. The program must not be reaped yet, so
// its pid (and group id) cannot have been reused. Failures are ignored.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left its group
  const auto limit = SteadyClock::now() + kReapLimit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (SteadyClock::now() >= limit) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether the program has ended, asked without blocking and without
// reaping it: 1 ended, 0 still running, -1 error (errno set).
int has_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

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

  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || (!limits.stderr_to_null && !make_pipe(err_read, err_write)))
    return spawn_error(errno);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  if (limits.stderr_to_null)
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // A group of its own lets the time-out kill whatever the program starts.
  posix_spawnattr_setpgroup(&attr, 0);
  // The daemon ignores SIGPIPE; the program gets the default action back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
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
      const int state = has_ended(pid);
      if (state < 0) {
        const int code = errno;
        kill_and_reap(pid);
        return HelperError{"failed to wait for helper: " + os_error_text(code)};
      }
      ended = state == 1;
    }
    // The answer is complete once the program has ended and every holder
    // of the pipes' write ends has closed them.
    if (ended && !out_read.open() && !err_read.open()) break;

    const auto now = SteadyClock::now();
    if (now >= deadline) {
      kill_and_reap(pid);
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
      drain(out_read, output.stdout_bytes);
      drain(err_read, output.stderr_bytes);
      // Past the cap the rest of the output is not wanted: the program is
      // stopped rather than left writing into a pipe nobody reads.
      if (output.stdout_bytes.size() > limits.stdout_cap) {
        output.stdout_bytes.resize(limits.stdout_cap);
        output.stdout_truncated = true;
        kill_and_reap(pid);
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

}  // namespace tessorim
