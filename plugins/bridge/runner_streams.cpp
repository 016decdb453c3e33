#include "plugins/bridge/runner_streams.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <unistd.h>
#include <utility>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

// A pipe's capacity: replies can be megabytes long.
constexpr size_t kReadBuffer = 65536;
constexpr std::string_view kStderrTarget = "python_plugin_runner";
constexpr std::string_view kStructuredPrefix = "TESSORIM_PLUGIN_LOG|";

// Reads lines of any length from a pipe through a fixed buffer. Returns
// false at end of file (with `line` holding a final unterminated piece, if
// any) or on a read error (with `err` set).
class LineReader {
 public:
  // `spares`, when given, hands back the memory of lines already read.
  explicit LineReader(int fd, LineChannel* spares = nullptr) : fd_(fd), spares_(spares) {}
  enum class Next { Line, Eof, Error };

  Next next(std::string& line, int& err) {
    line.clear();
    for (;;) {
      const size_t nl = pending_.find('\n', scan_from_);
      if (nl != std::string::npos) {
        if (nl + 1 == pending_.size()) {
          // The usual case, a line that ends what was read: hand over the
          // text instead of copying megabytes of it.
          line.swap(pending_);
          pending_.clear();
        } else {
          line.assign(pending_, 0, nl + 1);
          pending_.erase(0, nl + 1);
        }
        scan_from_ = 0;
        last_line_size_ = line.size();
        return Next::Line;
      }
      // A long line comes in many reads: room for one as long as the last
      // spares the copies of growing step by step.
      if (pending_.empty() && pending_.capacity() < last_line_size_) {
        // Memory a line already filled costs no page faults to fill again.
        if (spares_ != nullptr) {
          std::string spare = spares_->take_spare();
          if (spare.capacity() > pending_.capacity()) {
            spare.clear();
            pending_.swap(spare);
          }
        }
        pending_.reserve(last_line_size_);
      }
      scan_from_ = pending_.size();
      char buf[kReadBuffer];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return Next::Error;
      }
      if (n == 0) {
        line.swap(pending_);
        pending_.clear();
        scan_from_ = 0;
        return line.empty() ? Next::Eof : Next::Line;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  LineChannel* spares_;
  std::string pending_;
  size_t scan_from_ = 0;
  size_t last_line_size_ = 0;
};

// The end of the text less trailing Unicode white space; the text is
// valid UTF-8.
std::string_view trim_end_unicode(std::string_view text) {
  size_t keep = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (i + len > text.size()) len = text.size() - i;
    char32_t cp = b0;
    if (len == 2) cp = ((b0 & 0x1F) << 6) | (text[i + 1] & 0x3F);
    if (len == 3) cp = ((b0 & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
    if (len == 4)
      cp = ((b0 & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
    i += len;
    if (!is_unicode_whitespace(cp)) keep = i;
  }
  return text.substr(0, keep);
}

// Reply lines are mostly ASCII and can be megabytes long: skip ASCII
// eight bytes at a time and validate only from the first other byte on.
bool is_valid_utf8_fast(std::string_view text) {
  size_t i = 0;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (i + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
    i += 8;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  // Restart at a character boundary: ASCII bytes always are one.
  return i == text.size() || is_valid_utf8(text.substr(i));
}

LogLevel level_for(std::string_view level) {
  if (level == "DEBUG" || level == "NOTSET") return LogLevel::Debug;
  if (level == "WARN" || level == "WARNING") return LogLevel::Warn;
  if (level == "ERROR" || level == "FATAL" || level == "CRITICAL") return LogLevel::Error;
  return LogLevel::Info;
}

}  // namespace

void relog_runner_stderr_line(std::string_view raw) {
  const std::string_view line = trim_end_unicode(raw);
  if (line.size() >= kStructuredPrefix.size() && line.substr(0, kStructuredPrefix.size()) == kStructuredPrefix) {
    const std::string_view rest = line.substr(kStructuredPrefix.size());
    const size_t bar1 = rest.find('|');
    if (bar1 != std::string_view::npos) {
      const size_t bar2 = rest.find('|', bar1 + 1);
      if (bar2 != std::string_view::npos) {
        const std::string_view level = rest.substr(0, bar1);
        const std::string_view logger = rest.substr(bar1 + 1, bar2 - bar1 - 1);
        const std::string_view message = rest.substr(bar2 + 1);
        log_event(level_for(level), kStderrTarget, message, {{"plugin_logger", LogValue(logger)}});
        return;
      }
    }
  }
  log_debug(kStderrTarget, line);
}

void runner_stdout_reader(int fd, const std::shared_ptr<LineChannel>& channel) {
  UniqueFd owned(fd);
  LineReader reader(fd, channel.get());
  std::string line;
  for (;;) {
    int err = 0;
    const LineReader::Next next = reader.next(line, err);
    if (next == LineReader::Next::Eof) break;
    if (next == LineReader::Next::Error) {
      channel->send({true, os_error_text(err)});
      break;
    }
    if (!is_valid_utf8_fast(line)) {
      channel->send({true, std::string(kInvalidUtf8Stream)});
      break;
    }
    if (!channel->send({false, std::move(line)})) break;
  }
  owned.reset();
  channel->close_sender();
}

void runner_stderr_drainer(int fd) {
  UniqueFd owned(fd);
  LineReader reader(fd);
  std::string line;
  for (;;) {
    int err = 0;
    if (reader.next(line, err) != LineReader::Next::Line) break;
    // A line in another encoding (from a program a plugin started) is
    // logged with its bad bytes replaced and the draining goes on: a pipe
    // nobody drains fills, and the runner then blocks on its next line.
    if (!is_valid_utf8(line)) {
      relog_runner_stderr_line(utf8_lossy(line));
      continue;
    }
    relog_runner_stderr_line(line);
  }
}

ReaderThread ReaderThread::start(const char* name, std::function<void()> body) {
  ReaderThread t;
  t.done_ = std::make_shared<Done>();
  std::shared_ptr<Done> done = t.done_;
  std::string thread_name(name);
  t.thread_ = std::thread([done, thread_name, body = std::move(body)] {
    // Linux keeps at most 15 bytes of a thread's name.
    ::pthread_setname_np(::pthread_self(), thread_name.substr(0, 15).c_str());
    body();
    std::lock_guard<std::mutex> lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  return t;
}

void ReaderThread::release(std::chrono::milliseconds wait) {
  if (!thread_.joinable()) return;
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(done_->mu);
    finished = done_->cv.wait_for(lock, wait, [this] { return done_->done; });
  }
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
  done_.reset();
}

}  // namespace tessorim
