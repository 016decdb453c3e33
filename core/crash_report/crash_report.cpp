/*
 * Turns log records into JSON events on the calling thread, puts them in a bounded queue, and lets
 * one worker thread post them over HTTP; breadcrumbs and process-wide tags are copied into each
 * event. mu_ guards the tags, breadcrumbs, queue and state flags, while cv_ both wakes the worker
 * and tells flush that it is idle. Scopes sit in a thread-local stack that all clients share.
 * Shutdown has a fixed order: flush, set the stop and abort flags, then join.
 */
#include "core/crash_report/crash_report.hpp"


#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>

#include "core/curl_library.hpp"
#include "core/texts/numbers.hpp"


namespace tessorim {

namespace {

constexpr const char* kSdkVersion = "3.0.0";
constexpr const char* kClientName = "tessorim-crash-report/3.0.0";

// Temporary scopes belong to the thread that opened them.
struct ScopeEntry {
  const void* owner;
  std::vector<ReportTag> tags;
  std::vector<std::string> fingerprint;
};
thread_local std::vector<ScopeEntry> t_scopes;

std::atomic<CrashReportClient*> g_fatal_client{nullptr};
std::terminate_handler g_previous_terminate = nullptr;


double unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Two 64-bit draws, each zero-padded to 16 hex digits, give a fixed 32 characters plus the
// terminator. The lock is needed because all threads share the generator.
std::string random_event_id() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(gen()),
                static_cast<unsigned long long>(gen()));
  return buf;
}

const char* sentry_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warning";
    case LogLevel::Info: return "info";
    default: return "debug";
  }
}


void on_terminate() {
  CrashReportClient* client = g_fatal_client.load();
  if (client != nullptr) {
    std::string what = "terminate called without an active exception";
    if (auto ex = std::current_exception()) {
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        what = std::string("terminate called after throwing an exception: ") + e.what();
      } catch (...) {
        what = "terminate called after throwing an unknown exception";
      }
    }
    LogRecord record{LogLevel::Error, "panic", what, {}, std::chrono::system_clock::now()};
    client->capture(record);
    // capture only queues the report, so without this wait the process would end before the worker
    // could send it.
    client->flush(std::chrono::milliseconds(2000));
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// A plain decimal integer ("-12", "7") that fits in 64 bits.
bool is_integer_text(const std::string& text, int64_t& out) {
  const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  // digits is the index of the first digit, so this refuses both an empty text and a lone "-".
  if (text.size() == digits) return false;
  for (size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  auto parsed = parse_i64(text);
  if (!parsed.ok()) return false;
  out = parsed.value();
  return true;
}

// libcurl treats a smaller count as a write error, so the full size is claimed while the bytes are
// dropped.
size_t discard_body(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

}  // namespace

CrashReportClient::CrashReportClient(CrashReportOptions options) : options_(std::move(options)) {
  dsn_ = parse_sentry_dsn(options_.dsn);
  if (dsn_) {
    // Loaded here, not on the first report: a report may be on its way
    // out of a failing process.
    (void)load_curl();
    // Started last, when the mutex, queue and flags the loop reads already exist; without a valid
    // DSN there is no thread at all.
    worker_ = std::thread([this] { worker_loop(); });
  }
}

CrashReportClient::~CrashReportClient() {
  close();
  CrashReportClient* self = this;
  // Clears the slot only if it still holds this client; one that installed itself later stays
  // registered.
  g_fatal_client.compare_exchange_strong(self, nullptr);
}

void CrashReportClient::set_tag(std::string key, std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  tags_[std::move(key)] = std::move(value);
}

void CrashReportClient::with_scope(const std::vector<ReportTag>& tags, const std::vector<std::string>& fingerprint,
                                   const std::function<void()>& fn) {
  struct Pop {
    size_t depth;
    // Runs also when fn throws, and cuts the stack back to the depth before the push.
    ~Pop() { t_scopes.resize(depth); }
  } pop{t_scopes.size()};
  t_scopes.push_back(ScopeEntry{this, tags, fingerprint});
  fn();
}

void CrashReportClient::add_breadcrumb(const LogRecord& record) {
  if (!active()) return;
  Breadcrumb crumb{unix_seconds(record.time), record.level, record.target, record.message, {}};
  for (const auto& f : record.fields) crumb.data.emplace_back(f.name, f.value.raw());
  std::lock_guard<std::mutex> lock(mu_);
  breadcrumbs_.push_back(std::move(crumb));
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

std::string CrashReportClient::build_event(const LogRecord& record, const std::vector<Frame>& frames) {
  using nlohmann::json;
  json event;
  event["event_id"] = random_event_id();
  event["timestamp"] = unix_seconds(record.time);
  event["platform"] = "native";
  event["level"] = sentry_level(record.level);
  event["logger"] = record.target;
  event["message"] = json{{"formatted", record.message}};
  event["release"] = options_.release;
  event["environment"] = options_.environment;
  event["sdk"] = json{{"name", "tessorim.crash-report"}, {"version", kSdkVersion}};

  json tags = json::object();
  json crumbs = json::array();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, v] : tags_) tags[k] = v;
    for (const auto& c : breadcrumbs_) {
      json data = json::object();
      for (const auto& [k, v] : c.data) data[k] = v;
      crumbs.push_back(json{{"timestamp", c.timestamp},
                            {"level", sentry_level(c.level)},
                            {"category", c.category},
                            {"message", c.message},
                            {"data", data}});
    }
  }
  // Frames run from the outermost scope inwards. Tags merge, with the inner value winning over the
  // outer and the process-wide one, while a non-empty inner fingerprint replaces the outer one
  // whole.
  std::vector<std::string> fingerprint;
  for (const auto& frame : frames) {
    for (const auto& [k, v] : frame.tags) tags[k] = v;
    if (!frame.fingerprint.empty()) fingerprint = frame.fingerprint;
  }
  event["tags"] = tags;
  event["breadcrumbs"] = json{{"values", crumbs}};
  if (!fingerprint.empty()) event["fingerprint"] = fingerprint;

  json extra = json::object();
  for (const auto& f : record.fields) {
    // Integer fields stay numbers; every other value goes as its text.
    int64_t number = 0;
    if (!f.value.quoted() && is_integer_text(f.value.raw(), number)) {
      extra[f.name] = number;
    } else {
      extra[f.name] = f.value.raw();
    }
  }
  event["extra"] = extra;
  // Invalid UTF-8 in a message or field is replaced rather than thrown on.
  return event.dump(-1, ' ', false, json::error_handler_t::replace);
}

void CrashReportClient::capture(const LogRecord& record) {
  if (!active()) return;
  std::vector<Frame> frames;
  // The scopes have to be read here, since the worker thread cannot see this thread's stack.
  for (const auto& entry : t_scopes)
    if (entry.owner == this) frames.push_back(Frame{entry.tags, entry.fingerprint});
  std::string body;
  try {
    body = build_event(record, frames);
  } catch (const std::exception&) {
    return;  // a report that cannot be built is dropped, never thrown at the logger
  }
  // Locked only now because build_event takes the same non-recursive mutex itself.
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_ || queue_.size() >= options_.queue_capacity) return;
  queue_.push_back(std::move(body));
  // The worker and callers of flush wait on the same variable; notify_one could wake the wrong
  // one.
  cv_.notify_all();
}

void CrashReportClient::install_fatal_error_handler() {
  if (!active()) return;
  g_fatal_client.store(this);
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // On a repeated install the previous handler is on_terminate itself, and storing it would make
  // it call itself without end.
  if (previous != on_terminate) g_previous_terminate = previous;
}

bool CrashReportClient::flush(std::chrono::milliseconds timeout) {
  if (!active()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  // in_flight_ covers a report already taken off the queue but not yet finished. closed_ also ends
  // the wait, so the idle test is repeated for the result; true does not mean the server accepted
  // anything.
  return cv_.wait_for(lock, timeout, [this] { return (queue_.empty() && !in_flight_) || closed_; }) &&
         queue_.empty() && !in_flight_;
}

void CrashReportClient::close() {
  if (!worker_.joinable()) return;
  flush(options_.shutdown_timeout);
  {
    // Set under the mutex so the worker cannot miss the change between testing its condition and
    // going to sleep. Reports left over after the flush timed out are discarded.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  abort_.store(true);
  cv_.notify_all();
  // mu_ must be free here, because the worker takes it once more on its way out.
  worker_.join();
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

void CrashReportClient::worker_loop() {
  while (true) {
    std::string body;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      body = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, so flush cannot see an empty queue and take the worker
      // for idle.
      in_flight_ = true;
    }
    send_one(body);
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_flight_ = false;
    }
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_ = false;
  cv_.notify_all();
}

void CrashReportClient::send_one(const std::string& body) {
  // Without the library the report is dropped, as when a handle cannot be made.
  auto loaded = load_curl();
  if (!loaded.ok()) return;
  const CurlApi& curl = *loaded.value();
  CURL* easy = curl.curl_easy_init();
  if (easy == nullptr) return;
  CURLM* multi = curl.curl_multi_init();
  if (multi == nullptr) {
    curl.curl_easy_cleanup(easy);
    return;
  }
  const std::string url = dsn_->store_url();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string auth = "X-Sentry-Auth: " + dsn_->auth_header(now, kClientName);
  curl_slist* headers = nullptr;
  headers = curl.curl_slist_append(headers, "Content-Type: application/json");
  headers = curl.curl_slist_append(headers, auth.c_str());
  // An empty value removes the header libcurl may add to larger posts, and with it the wait for a
  // 100 Continue.
  headers = curl.curl_slist_append(headers, "Expect:");

  curl.curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl.curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl.curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // libcurl keeps the pointer, not a copy, so body has to outlive the transfer; the same goes for
  // the header list.
  curl.curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl.curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl.curl_easy_setopt(easy, CURLOPT_USERAGENT, kClientName);
  curl.curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl.curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl.curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_body);
  // Only the DSN's own scheme: no redirects to other protocols or hosts.
  curl.curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl.curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");

  // The multi interface lets the loop check abort_ between steps, which a blocking
  // curl_easy_perform would not.
  curl.curl_multi_add_handle(multi, easy);
  int running = 1;
  while (running > 0 && !abort_.load()) {
    if (curl.curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running == 0) break;
    // Short polls keep a release's abort quick even mid-transfer.
    curl.curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  // The easy handle leaves the multi handle before either is freed, and the headers go last since
  // the easy handle points to them.
  curl.curl_multi_remove_handle(multi, easy);
  curl.curl_multi_cleanup(multi);
  curl.curl_easy_cleanup(easy);
  curl.curl_slist_free_all(headers);
}

// Errors are not kept as breadcrumbs, and levels below Info are ignored.
void CrashReportSink::emit(const LogRecord& record) {
  switch (record.level) {
    case LogLevel::Error: client_->capture(record); break;
    case LogLevel::Warn:
    case LogLevel::Info: client_->add_breadcrumb(record); break;
    default: break;
  }
}

}  // namespace tessorim
