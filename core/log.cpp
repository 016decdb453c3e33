/*
 * Filters log events, formats them as text lines and hands them to sinks that can be replaced
 * while the program runs. A log_event call checks the shared filter, copies the sink list, builds
 * one LogRecord and then calls each sink with the mutex already released. All threads share one
 * LoggerState, built on first use with a standard-error sink, so events can be logged before
 * install_logger has been called.
 */
#include "core/log.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <unistd.h>

#include "core/files.hpp"
#include "core/texts/debug_quote.hpp"
#include "core/texts/numbers.hpp"

namespace tessorim {

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  return std::nullopt;
}

// A null pointer becomes an empty text, since building a std::string from null is undefined.
LogValue::LogValue(const char* text) : text_(text ? text : ""), quoted_(true) {}
LogValue::LogValue(std::string_view text) : text_(text), quoted_(true) {}
LogValue::LogValue(const std::string& text) : text_(text), quoted_(true) {}
LogValue::LogValue(double d) : text_(format_float_debug(d)), quoted_(false) {}

LogValue LogValue::display(std::string text) { return LogValue(std::move(text), false); }

std::string LogValue::rendered() const {
  if (!quoted_) return text_;
  return quote_debug(text_);
}

// Splits at commas, trims spaces and reads each item as a level, a bare target or target=level.
// For "tessorim_db=debug,warn" the first item becomes a directive at Debug and the second sets the
// default to Warn. One malformed item rejects the whole list; empty items are skipped, but a list
// of nothing else gives nullopt.
std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  filter.default_ = std::nullopt;
  bool any = false;
  size_t pos = 0;
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    std::string_view item = directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    auto level_of = [](std::string_view t, std::optional<LogLevel>& out) {
      if (t == "off" || t == "OFF") {
        out = std::nullopt;
        return true;
      }
      auto l = parse_log_level(t);
      if (!l) return false;
      out = l;
      return true;
    };
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      std::optional<LogLevel> lvl;
      if (level_of(item, lvl)) {
        filter.default_ = lvl;
      } else {
        // A bare target enables everything from it.
        for (char c : item)
          if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return std::nullopt;
        filter.directives_.push_back({std::string(item), LogLevel::Trace});
      }
    } else {
      std::string_view target = item.substr(0, eq);
      std::optional<LogLevel> lvl;
      if (target.empty() || !level_of(item.substr(eq + 1), lvl)) return std::nullopt;
      for (char c : target)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return std::nullopt;
      filter.directives_.push_back({std::string(target), lvl});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  if (!filter.directives_.empty() && !filter.default_.has_value()) {
    // Directives alone leave every other target at the error level.
    bool explicit_off = false;
    (void)explicit_off;
    filter.default_ = LogLevel::Error;
  }
  return filter;
}

LogFilter LogFilter::from_env_or(std::string_view log_level) {
  // An empty variable counts as unset, and one that does not parse falls back to log_level without
  // any message.
  if (const char* env = std::getenv(kLogFilterEnv); env != nullptr && env[0] != '\0') {
    if (auto f = parse(env)) return *f;
  }
  return LogFilter(parse_log_level(log_level).value_or(LogLevel::Info));
}

// A directive covers its own target and everything below it at a "::" boundary: "tessorim_db"
// matches "tessorim_db::pool" but not "tessorim_dbx". Between equally long matches the earlier
// directive stays. A threshold without a value switches the target off, even for errors.
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    bool matches = target == d.target ||
                   (target.size() > d.target.size() && target.substr(0, d.target.size()) == d.target &&
                    target.substr(d.target.size(), 2) == "::");
    if (matches && (best == nullptr || d.target.size() > best->target.size())) best = &d;
  }
  const std::optional<LogLevel>& threshold = best ? best->level : default_;
  return threshold.has_value() && level >= *threshold;
}

namespace {

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

const char* level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "\x1b[35m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31m";
  }
  return "";
}

std::string format_time(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -1
  // microsecond gives 0 s and -1, corrected here to -1 s and 999999, which prints as
  // 23:59:59.999999 of the day before.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  struct tm tm_utc;
  if (gmtime_r(&secs, &tm_utc) == nullptr) return "<unknown time>";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm_utc.tm_year + 1900, tm_utc.tm_mon + 1,
                tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec, frac);
  return buf;
}

struct LoggerState {
  std::mutex mu;
  LogFilter filter;
  std::vector<std::shared_ptr<LogSink>> sinks;
};

// Built once, even when threads race for the first use. The object is never deleted, so code that
// logs during static destruction still finds a live mutex.
LoggerState& state() {
  static LoggerState* s = [] {
    auto* st = new LoggerState();
    st->filter = LogFilter::from_env_or("warn");
    st->sinks.push_back(std::make_shared<FdLogSink>(STDERR_FILENO, false));
    return st;
  }();
  return *s;
}

}  // namespace

std::string format_log_line(const LogRecord& record, bool colour) {
  std::string line;
  line.reserve(128 + record.message.size());
  if (colour) line += kDim;
  line += format_time(record.time);
  if (colour) line += kReset;
  line += ' ';
  std::string_view name = log_level_name(record.level);
  if (colour) line += level_colour(record.level);
  // The level names have four or five letters, so INFO gets one space and ERROR none; a longer
  // name would make this unsigned subtraction wrap.
  line.append(5 - name.size(), ' ');
  line += name;
  if (colour) line += kReset;
  line += ' ';
  line += record.message;
  for (const auto& f : record.fields) {
    line += ' ';
    if (colour) line += kItalic;
    line += f.name;
    if (colour) line += kReset;
    line += '=';
    line += f.value.rendered();
  }
  line += '\n';
  return line;
}

void FdLogSink::emit(const LogRecord& record) {
  const std::string line = format_log_line(record, colour_);
  (void)write_all(fd_, line);  // a failing destination drops the line
}

Result<int, IoError> open_log_file(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail on
  // a symbolic link. The caller gets a bare descriptor and has to see that it is closed.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return IoError::from_errno(errno);
  // An existing file keeps its old mode on open; the log may hold paths
  // and user names, so it is made private whatever it was.
  (void)::fchmod(fd, 0600);
  return fd;
}

// Filter and sinks change under one lock, so no event meets the new filter with the old sinks.
// Sinks dropped here may be destroyed while the mutex is held, so a sink's destructor must not
// log.
void install_logger(LogFilter filter, std::vector<std::shared_ptr<LogSink>> sinks) {
  LoggerState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.filter = std::move(filter);
  s.sinks = std::move(sinks);
}

void reset_logger_to_default() {
  install_logger(LogFilter::from_env_or("warn"), {std::make_shared<FdLogSink>(STDERR_FILENO, false)});
}

bool log_enabled(LogLevel level, std::string_view target) {
  LoggerState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.filter.enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  log_event(level, target, message, std::vector<LogField>(fields));
}

void log_event(LogLevel level, std::string_view target, std::string_view message, std::vector<LogField> fields) {
  LoggerState& s = state();
  std::vector<std::shared_ptr<LogSink>> sinks;
  {
    // Only the shared pointers are copied under the lock. The sinks then run without it, so a slow
    // write does not hold up other threads' filter checks, a sink can call the logger without
    // deadlock, and a sink replaced meanwhile lives until this event is done.
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.filter.enabled(level, target)) return;
    sinks = s.sinks;
  }
  // One record serves all the sinks, so they agree on the time. Several threads can be inside emit
  // of the same sink at once.
  LogRecord record{level, std::string(target), std::string(message), std::move(fields),
                   std::chrono::system_clock::now()};
  for (auto& sink : sinks) sink->emit(record);
}

}  // namespace tessorim
