// The process-wide structured logger: every event has a level, a target
// (the module it comes from), a message and named fields in the order the
// caller declares them. Destinations are sinks; the daemon installs a file
// sink, a standard-error sink and the crash-report bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"

namespace tessorim {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view log_level_name(LogLevel level);
// Accepts the five names in any case; nullopt otherwise.
std::optional<LogLevel> parse_log_level(std::string_view text);

// One field value as it is written: texts quoted with escapes, numbers and
// booleans plain, display values (error texts, paths) plain.
class LogValue {
 public:
  LogValue(const char* text);
  LogValue(std::string_view text);
  LogValue(const std::string& text);
  LogValue(bool b) : text_(b ? "true" : "false"), quoted_(false) {}
  LogValue(double d);
  LogValue(float f) : LogValue(static_cast<double>(f)) {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
  LogValue(T n) : text_(std::to_string(n)), quoted_(false) {}

  // A value written plain as its display text.
  static LogValue display(std::string text);

  // The text as written in the log line.
  std::string rendered() const;
  // The raw text: unquoted for texts.
  const std::string& raw() const { return text_; }
  bool quoted() const { return quoted_; }

 private:
  LogValue(std::string text, bool quoted) : text_(std::move(text)), quoted_(quoted) {}
  std::string text_;
  bool quoted_;
};

// Shorthand for LogValue::display.
inline LogValue log_display(std::string text) { return LogValue::display(std::move(text)); }

struct LogField {
  std::string name;
  LogValue value;
};

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;
  std::chrono::system_clock::time_point time;
};

// Decides which events pass: a default threshold plus per-target
// directives ("tessorim_db=debug,warn"); the longest matching target wins.
class LogFilter {
 public:
  explicit LogFilter(LogLevel threshold = LogLevel::Info) : default_(threshold) {}
  // Parses a directive list; nullopt when any directive is invalid.
  static std::optional<LogFilter> parse(std::string_view directives);
  // The filter of TESSORIM_LOG when set and valid, else log_level (or info).
  static LogFilter from_env_or(std::string_view log_level);

  bool enabled(LogLevel level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::optional<LogLevel> level;  // nullopt means "off"
  };
  std::optional<LogLevel> default_;
  std::vector<Directive> directives_;
};

// The name of the environment variable that overrides log_level.
inline constexpr const char* kLogFilterEnv = "TESSORIM_LOG";

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Takes one record that passed the filter.
  virtual void emit(const LogRecord& record) = 0;
};

// Formats one line, "\n"-terminated: time, level right-aligned in five,
// message, then " name=value" for each field. With colour, ANSI sequences
// mark the time, the level and the field names.
std::string format_log_line(const LogRecord& record, bool colour);

// Writes each line with one write(2) per line (repeating only for a short
// write). The descriptor is not owned unless owns_fd is set.
class FdLogSink : public LogSink {
 public:
  FdLogSink(int fd, bool colour, bool owns_fd = false) : fd_(fd), colour_(colour), owned_(owns_fd ? fd : -1) {}
  void emit(const LogRecord& record) override;

 private:
  int fd_;
  bool colour_;
  // Holds the descriptor when the sink owns it, so it closes with the sink.
  UniqueFd owned_;
};

// Opens a log file for appending, as the daemon's file destination
// wants it: created with mode 0600 when missing, a symbolic link as the
// last component refused, then set to 0600 whatever its mode was (a
// failing mode change is ignored). Returns the descriptor or the error.
Result<int, IoError> open_log_file(const std::filesystem::path& path);

// Installs the process-wide filter and sinks, replacing the earlier ones.
void install_logger(LogFilter filter, std::vector<std::shared_ptr<LogSink>> sinks);
// Until install_logger runs, events go to standard error filtered by
// TESSORIM_LOG, or at warn and above when it is unset.
void reset_logger_to_default();

bool log_enabled(LogLevel level, std::string_view target);
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});
void log_event(LogLevel level, std::string_view target, std::string_view message, std::vector<LogField> fields);

inline void log_trace(std::string_view target, std::string_view message, std::initializer_list<LogField> f = {}) {
  log_event(LogLevel::Trace, target, message, f);
}
inline void log_debug(std::string_view target, std::string_view message, std::initializer_list<LogField> f = {}) {
  log_event(LogLevel::Debug, target, message, f);
}
inline void log_info(std::string_view target, std::string_view message, std::initializer_list<LogField> f = {}) {
  log_event(LogLevel::Info, target, message, f);
}
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> f = {}) {
  log_event(LogLevel::Warn, target, message, f);
}
inline void log_error(std::string_view target, std::string_view message, std::initializer_list<LogField> f = {}) {
  log_event(LogLevel::Error, target, message, f);
}

}  // namespace tessorim
