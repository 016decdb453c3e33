// Test helper: captures the log events emitted while it lives and puts the
// previous logger back when it goes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace tessorim::testing {

class CaptureSink : public LogSink {
 public:
  void emit(const LogRecord& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(r);
  }
  std::vector<LogRecord> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

class LogCapture {
 public:
  explicit LogCapture(LogLevel threshold = LogLevel::Trace) : sink_(std::make_shared<CaptureSink>()) {
    install_logger(LogFilter(threshold), {sink_});
  }
  ~LogCapture() { reset_logger_to_default(); }

  std::vector<LogRecord> records() const { return sink_->records(); }
  // The first record whose message equals `message`, or nullptr.
  std::unique_ptr<LogRecord> find(const std::string& message) const {
    for (auto& r : sink_->records())
      if (r.message == message) return std::make_unique<LogRecord>(r);
    return nullptr;
  }
  bool contains(const std::string& message) const { return find(message) != nullptr; }
  // The rendered text of a field of a record, or "" when absent.
  static std::string field(const LogRecord& r, const std::string& name) {
    for (auto& f : r.fields)
      if (f.name == name) return f.value.rendered();
    return "";
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace tessorim::testing
