// The two reader threads of a plugin runner child: one turns its standard
// output into reply lines for the exchange, the other re-logs its standard
// error, structured "TESSORIM_PLUGIN_LOG|level|logger|message" lines at
// their own level.
#pragma once

#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "plugins/bridge/line_channel.hpp"

namespace tessorim {

// Reads the descriptor (owned, closed at the end) through an 8192-byte
// buffer and sends each line, line end included, over the channel. An
// invalid UTF-8 line or a read error is sent once as an error; end of file
// closes the channel's sending end.
void runner_stdout_reader(int fd, const std::shared_ptr<LineChannel>& channel);

// Reads the descriptor (owned, closed at the end) line by line and re-logs
// every line with relog_runner_stderr_line, one that is not UTF-8 with its
// invalid bytes replaced. Ends silently at end of file or on a read error.
void runner_stderr_drainer(int fd);

// Logs one standard-error line of the runner under `python_plugin_runner`:
// a structured line at its level with the field `plugin_logger`, any other
// line whole at debug. Trailing white space is removed first.
void relog_runner_stderr_line(std::string_view line);

// A reader thread that can be let go without blocking: release() joins it
// when it has ended within the wait, and detaches it otherwise (a process
// started by a plugin may keep the pipe open long after the runner died).
class ReaderThread {
 public:
  ReaderThread() = default;
  ReaderThread(ReaderThread&&) = default;
  ReaderThread& operator=(ReaderThread&& other) noexcept {
    if (this != &other) {
      release(std::chrono::milliseconds(0));
      thread_ = std::move(other.thread_);
      done_ = std::move(other.done_);
    }
    return *this;
  }
  ~ReaderThread() { release(std::chrono::milliseconds(0)); }

  // Starts the body on a new thread named `name` (cut to the 15 bytes
  // the system allows). Throws std::system_error when no thread can start.
  static ReaderThread start(const char* name, std::function<void()> body);

  void release(std::chrono::milliseconds wait);
  bool running() const { return thread_.joinable(); }

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::thread thread_;
  std::shared_ptr<Done> done_;
};

}  // namespace tessorim
