#include "plugins/notifier/sendmail_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "core/host_paths.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"
#include "plugins/helpers/child_process.hpp"

namespace tessorim {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Feeds the child's standard input from a thread of its own and closes it
// at the end. Non-blocking writes with a cancel pipe, so the thread can
// always be stopped and joined, even while nothing reads the input.
class StdinWriter {
 public:
  StdinWriter(std::string bytes, int fd) : bytes_(std::move(bytes)), fd_(fd) {}
  ~StdinWriter() { stop(); }

  // Starts the thread; false with `error` set when it cannot be started.
  bool start(std::string& error) {
    if (!make_pipe(cancel_read_, cancel_write_)) {
      error = os_error_text(errno);
      return false;
    }
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      error = e.what();
      return false;
    }
    return true;
  }
  bool done() const { return done_.load(std::memory_order_acquire); }
  // Stops the thread where it is and joins it.
  void stop() {
    if (cancel_write_.open()) {
      const char c = 1;
      (void)!::write(cancel_write_.get(), &c, 1);
    }
    join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // After join: the write error, empty on success.
  const std::string& error() const { return error_; }
  bool failed_abnormally() const { return abnormal_; }

 private:
  void run() {
    try {
      write_all();
    } catch (...) {
      abnormal_ = true;
    }
    fd_.reset();
    done_.store(true, std::memory_order_release);
  }

  void write_all() {
    size_t off = 0;
    while (off < bytes_.size()) {
      const ssize_t n = ::write(fd_.get(), bytes_.data() + off, bytes_.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        error_ = os_error_text(errno);
        return;
      }
      pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {cancel_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        error_ = os_error_text(errno);
        return;
      }
      if (fds[1].revents != 0) {
        error_ = "stopped before the whole message was written";
        return;
      }
    }
  }

  std::string bytes_;
  UniqueFd fd_;
  UniqueFd cancel_read_, cancel_write_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::string error_;
  bool abnormal_ = false;
};

// Reads what standard error holds now, however much that is.
void drain_all(UniqueFd& pipe, std::string& buffer) {
  for (;;) {
    const size_t before = buffer.size();
    drain_pipe(pipe, buffer);
    if (!pipe.open() || buffer.size() == before) return;
  }
}

}  // namespace

MailResult sendmail_send(std::string_view bytes, std::chrono::seconds limit, const std::atomic<bool>* abandon) {
  const std::string program(paths::kSendmail);
  const std::string real = paths::host_path(paths::kSendmail).string();
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return program + " not available";

  const auto started = SteadyClock::now();
  const auto spawn_error = [&](int code) { return "spawn " + program + ": " + os_error_text(code); };
  UniqueFd in_read, in_write, err_read, err_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(err_read, err_write)) return spawn_error(errno);
  UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devnull.open()) return spawn_error(errno);

  pid_t pid = -1;
  const int rc = spawn_in_own_group(real, {"-t", "-oi"}, ChildStdio{in_read.get(), devnull.get(), err_write.get()}, pid);
  in_read.reset();
  err_write.reset();
  devnull.reset();
  if (rc != 0) return spawn_error(rc);
  ::fcntl(err_read.get(), F_SETFL, ::fcntl(err_read.get(), F_GETFL) | O_NONBLOCK);

  StdinWriter writer(std::string(bytes), in_write.release());
  if (std::string why; !writer.start(why)) {
    kill_group_and_reap(pid);
    return "start the stdin writer of " + program + ": " + why;
  }

  // The wait ends once more than limit - 1 whole seconds have passed.
  const auto timed_out = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - started).count() > limit.count() - 1;
  };
  const auto abandoned = [&] { return abandon != nullptr && abandon->load(); };
  const auto give_up = [&](std::string text) -> MailResult {
    kill_group_and_reap(pid);
    writer.stop();
    return text;
  };
  const std::string timeout_text = program + " timed out after " + std::to_string(limit.count()) + "s";

  std::string stderr_text;
  const auto wait_slice = [&] {
    if (err_read.open()) {
      pollfd fd{err_read.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(kSendmailPoll.count())) > 0) drain_all(err_read, stderr_text);
    } else {
      std::this_thread::sleep_for(kSendmailPoll);
    }
  };

  // Until the child ends, its standard error is read so that a chatty
  // child cannot block on a full pipe.
  for (;;) {
    const int state = child_has_ended(pid);
    if (state < 0) return give_up("wait for " + program + ": " + os_error_text(errno));
    if (state == 1) break;
    if (timed_out()) return give_up(timeout_text);
    if (abandoned()) return give_up(program + " abandoned at shutdown");
    wait_slice();
  }
  // The child has ended but is not reaped, so its group cannot be reused
  // yet: a grandchild that still holds the input is killed with it at the
  // limit. A grandchild holding only standard error is not waited for.
  while (!writer.done()) {
    if (timed_out()) return give_up(timeout_text);
    if (abandoned()) return give_up(program + " abandoned at shutdown");
    wait_slice();
  }
  drain_all(err_read, stderr_text);

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) {
      const int code = errno;
      writer.stop();
      return "wait for " + program + ": " + os_error_text(code);
    }
  }
  writer.join();
  if (writer.failed_abnormally()) return program + " stdin writer thread panicked";
  if (!writer.error().empty()) return "write to " + program + " stdin: " + writer.error();
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return program + " exited with " + exit_status_text(status) + ": " + std::string(trim_unicode(utf8_lossy(stderr_text)));
  return {};
}

}  // namespace tessorim
