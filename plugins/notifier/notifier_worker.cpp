#include "plugins/notifier/notifier_worker.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "core/log.hpp"
#include "plugins/notifier/notifier_log.hpp"

namespace tessorim {

// What the tick and the run's thread share, under `mu`. The thread holds
// its own reference, so a run left behind at shutdown never outlives it.
struct NotifierWorker::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int64_t> pending;  // handed over, not yet begun
  std::optional<int64_t> running;  // the now_ts of the run going on
  bool stopping = false;
  bool told_busy = false;  // the skip of the current run was logged
  bool ended = false;      // the thread has left its loop
};

NotifierWorker::NotifierWorker(std::shared_ptr<StatsNotifier> notifier, std::shared_ptr<std::atomic<bool>> abandon,
                               std::chrono::milliseconds stop_bound, std::chrono::milliseconds abandon_grace)
    : notifier_(std::move(notifier)),
      abandon_(std::move(abandon)),
      stop_bound_(stop_bound),
      abandon_grace_(abandon_grace),
      shared_(std::make_shared<Shared>()) {}

NotifierWorker::~NotifierWorker() { (void)shutdown(); }

void NotifierWorker::loop(const std::shared_ptr<Shared>& shared, const std::shared_ptr<StatsNotifier>& notifier) {
  std::unique_lock<std::mutex> lk(shared->mu);
  for (;;) {
    shared->cv.wait(lk, [&] { return shared->pending.has_value() || shared->stopping; });
    if (!shared->pending) break;
    const int64_t now_ts = *shared->pending;
    shared->running = now_ts;
    shared->pending.reset();
    lk.unlock();
    try {
      notifier->run(now_ts);
    } catch (const std::exception& e) {
      // A run logs its own failures; this only keeps the thread alive.
      log_error(kNotifierLogTarget, "StatsNotifier: run failed", {{"error", log_display(e.what())}});
    }
    lk.lock();
    shared->running.reset();
    shared->told_busy = false;
    shared->cv.notify_all();
  }
  shared->ended = true;
  shared->cv.notify_all();
}

Status NotifierWorker::execute(ZelData& data) {
  std::unique_lock<std::mutex> lk(shared_->mu);
  if (shared_->stopping) return {};
  if (shared_->running || shared_->pending) {
    if (!shared_->told_busy) {
      shared_->told_busy = true;
      log_info(kNotifierLogTarget, "StatsNotifier: previous run still in progress; not starting another",
               {{"running_since_ts", shared_->running.value_or(shared_->pending.value_or(0))}});
    }
    return {};
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([shared = shared_, notifier = notifier_] { loop(shared, notifier); });
    } catch (const std::system_error& e) {
      // Without a thread the run happens here, as it would inline.
      log_warn(kNotifierLogTarget, "StatsNotifier: cannot start the run's thread; running in the tick",
               {{"error", log_display(e.what())}});
      lk.unlock();
      notifier_->run(data.timestamp);
      return {};
    }
  }
  shared_->pending = data.timestamp;
  shared_->cv.notify_all();
  return {};
}

Status NotifierWorker::shutdown() {
  if (!thread_.joinable()) return {};
  std::unique_lock<std::mutex> lk(shared_->mu);
  shared_->pending.reset();
  shared_->stopping = true;
  shared_->cv.notify_all();
  const auto ended = [&] { return shared_->ended; };
  bool done = shared_->cv.wait_for(lk, stop_bound_, ended);
  if (!done) {
    log_warn(kNotifierLogTarget, "StatsNotifier: run still in progress at shutdown; abandoned",
             {{"running_since_ts", shared_->running.value_or(0)},
              {"waited_ms", static_cast<int64_t>(stop_bound_.count())}});
    if (abandon_) abandon_->store(true);
    done = shared_->cv.wait_for(lk, abandon_grace_, ended);
  }
  lk.unlock();
  if (done) {
    thread_.join();
  } else {
    // Still inside a call that does not watch the flag (a helper or a
    // query with its own time-out): leave it; it owns what it uses.
    log_warn(kNotifierLogTarget, "StatsNotifier: abandoned run did not end; left behind");
    thread_.detach();
  }
  return {};
}

void NotifierWorker::wait_idle() {
  std::unique_lock<std::mutex> lk(shared_->mu);
  shared_->cv.wait(lk, [&] { return (!shared_->running && !shared_->pending) || shared_->ended; });
}

bool NotifierWorker::run_going() const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->running.has_value();
}

}  // namespace tessorim
