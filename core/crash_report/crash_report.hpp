// The crash-report client: turns ERROR events into Sentry reports and keeps
// WARN and INFO events as breadcrumbs, sending from its own background
// worker over HTTP so a log call never blocks on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/report_scope.hpp"
#include "core/tag_scope.hpp"
#include "core/crash_report/sentry_dsn.hpp"

namespace tessorim {

// The raw settings key that holds the crash-report service's DSN; empty
// or absent means no reports.
inline constexpr const char* kSentryDsnKey = "sentry_dsn";

struct CrashReportOptions {
  // The DSN; empty or malformed leaves the client inactive.
  std::string dsn;
  std::string release;
  std::string environment;
  size_t max_breadcrumbs = 100;
  // Reports waiting to be sent; further ones are dropped until there is room.
  size_t queue_capacity = 100;
  // The longest a release waits for pending reports.
  std::chrono::milliseconds shutdown_timeout{2000};
  // The longest one report's HTTP exchange may take.
  std::chrono::milliseconds request_timeout{10000};
};

class CrashReportClient : public ReportScope, public TagScope {
 public:
  explicit CrashReportClient(CrashReportOptions options);
  // Releases the client: flushes pending reports, waiting at most the
  // shutdown time-out.
  ~CrashReportClient() override;
  CrashReportClient(const CrashReportClient&) = delete;
  CrashReportClient& operator=(const CrashReportClient&) = delete;

  bool active() const override { return dsn_.has_value(); }
  // Sets a tag on the process-wide scope.
  void set_tag(std::string key, std::string value) override;
  void with_scope(const std::vector<ReportTag>& tags, const std::vector<std::string>& fingerprint,
                  const std::function<void()>& fn) override;

  // Queues a report of the event inside the current scope.
  void capture(const LogRecord& record) override;
  // Keeps the event as a breadcrumb for the next reports (the last 100).
  void add_breadcrumb(const LogRecord& record);

  // From now on std::terminate also sends a report (waiting up to the
  // shutdown time-out) before the previous terminate handler runs.
  void install_fatal_error_handler();

  // Waits until the queue is empty or the time-out passed; true when empty.
  bool flush(std::chrono::milliseconds timeout);
  // Flushes, then stops the worker, aborting a transfer still under way.
  void close();

 private:
  struct Breadcrumb {
    double timestamp;
    LogLevel level;
    std::string category;
    std::string message;
    std::vector<std::pair<std::string, std::string>> data;
  };
  struct Frame {
    std::vector<ReportTag> tags;
    std::vector<std::string> fingerprint;
  };

  std::string build_event(const LogRecord& record, const std::vector<Frame>& frames);
  void worker_loop();
  void send_one(const std::string& body);

  CrashReportOptions options_;
  std::optional<SentryDsn> dsn_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> tags_;
  std::deque<Breadcrumb> breadcrumbs_;
  std::deque<std::string> queue_;
  bool in_flight_ = false;
  bool stopping_ = false;
  std::atomic<bool> abort_{false};
  bool closed_ = false;
  std::thread worker_;
};

// The log destination that hands events to the crash-report client.
class CrashReportSink : public LogSink {
 public:
  explicit CrashReportSink(std::shared_ptr<CrashReportClient> client) : client_(std::move(client)) {}
  void emit(const LogRecord& record) override;

 private:
  std::shared_ptr<CrashReportClient> client_;
};

}  // namespace tessorim
