#include "cli/frame/tool_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <vector>

#include "core/files.hpp"
#include "core/json/json_writer.hpp"

namespace tessorim::cli {

bool log_colour_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || no_color[0] == '\0';
}

namespace {

// Log lines that are part of a tool's standard output go through
// std::cout, so they keep their order with its other text and a failed
// write of them is reported at the end like the rest.
class StdoutLogSink : public LogSink {
 public:
  explicit StdoutLogSink(bool colour) : colour_(colour) {}
  void emit(const LogRecord& record) override {
    const std::string line = format_log_line(record, colour_);
    std::lock_guard<std::mutex> lock(mu_);
    std::cout << line << std::flush;
  }

 private:
  bool colour_;
  std::mutex mu_;
};

}  // namespace

void setup_tool_logging(LogStream stream, std::string_view default_level) {
  std::shared_ptr<LogSink> sink;
  if (stream == LogStream::Stdout) sink = std::make_shared<StdoutLogSink>(log_colour_wanted());
  else sink = std::make_shared<FdLogSink>(STDERR_FILENO, log_colour_wanted());
  install_logger(LogFilter::from_env_or(default_level), {std::move(sink)});
}

std::string json_line(const nlohmann::json& document) { return json_dump(document) + "\n"; }

std::string json_line(const nlohmann::ordered_json& document) { return json_dump(document) + "\n"; }

int report_tool_error(const ToolError& error, ErrorForm form, std::ostream& err) {
  err << (form == ErrorForm::MultiLine ? format_error_report(error) : format_error_line(error));
  err.flush();
  return 1;
}

// Buffered writes to descriptor 1 that stop at the first failure and keep
// its error; line by line on a terminal, as the C library does.
class CheckedStdout::Buffer : public std::streambuf {
 public:
  Buffer() : space_(kSize), line_buffered_(::isatty(STDOUT_FILENO) == 1) {
    setp(space_.data(), space_.data() + space_.size());
  }

  const std::optional<IoError>& error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    if (line_buffered_ && traits_type::to_char_type(c) == '\n' && !drain()) return traits_type::eof();
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (error_) return 0;
    const auto size = static_cast<size_t>(n);
    if (size > static_cast<size_t>(epptr() - pptr())) {
      // Longer than the room left: what is buffered first, then the text
      // straight from the caller.
      if (!drain()) return 0;
      if (size >= space_.size()) return send(std::string_view(s, size)) ? n : 0;
    }
    std::copy(s, s + size, pptr());
    pbump(static_cast<int>(size));
    if (line_buffered_ && std::string_view(s, size).find('\n') != std::string_view::npos && !drain()) return 0;
    return n;
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  static constexpr size_t kSize = 65536;

  bool send(std::string_view bytes) {
    if (error_) return false;
    auto written = write_all(STDOUT_FILENO, bytes);
    if (!written.ok()) error_ = written.error();
    return written.ok();
  }

  bool drain() {
    const std::string_view pending(pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(space_.data(), space_.data() + space_.size());
    return pending.empty() ? !error_ : send(pending);
  }

  std::vector<char> space_;
  bool line_buffered_;
  std::optional<IoError> error_;
};

CheckedStdout::CheckedStdout() : buffer_(std::make_unique<Buffer>()) {
  std::cout.flush();
  previous_ = std::cout.rdbuf(buffer_.get());
}

CheckedStdout::~CheckedStdout() {
  std::cout.flush();
  std::cout.rdbuf(previous_);
}

int CheckedStdout::finish(int status, std::ostream& err) {
  std::cout.flush();
  if (!buffer_->error()) return status;
  return report_tool_error(ToolError("Failed to write to standard output", buffer_->error()->display()),
                           ErrorForm::MultiLine, err);
}

int run_with_checked_stdout(const std::function<int()>& tool_main) {
  CheckedStdout out;
  const int status = tool_main();
  return out.finish(status, std::cerr);
}

}  // namespace tessorim::cli
