// The notifier as the daemon runs it: its runs leave the tick. `execute`
// hands the run the cycle record's timestamp and returns; the run goes on
// by itself on a thread of the worker's own, one run at a time. At
// shutdown a run still going is given a bounded time and then abandoned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "core/plugin.hpp"
#include "plugins/notifier/stats_notifier.hpp"

namespace tessorim {

class NotifierWorker : public Plugin {
 public:
  // How long shutdown waits for a run before abandoning it, and how long
  // an abandoned run then has to come out of its delivery.
  static constexpr std::chrono::milliseconds kStopBound{10000};
  static constexpr std::chrono::milliseconds kAbandonGrace{2000};

  // `abandon` is the flag the notifier's mail delivery watches (its
  // MailDeliverySettings::abandon); shutdown sets it when the bound passes.
  NotifierWorker(std::shared_ptr<StatsNotifier> notifier, std::shared_ptr<std::atomic<bool>> abandon,
                 std::chrono::milliseconds stop_bound = kStopBound,
                 std::chrono::milliseconds abandon_grace = kAbandonGrace);
  ~NotifierWorker() override;
  NotifierWorker(const NotifierWorker&) = delete;
  NotifierWorker& operator=(const NotifierWorker&) = delete;

  // These read only what the notifier fixed at construction, so the tick
  // may ask them while a run goes on.
  std::string_view name() const override { return notifier_->name(); }
  uint32_t order() const override { return notifier_->order(); }
  std::optional<uint64_t> period() const override { return notifier_->period(); }
  bool is_enabled() const override { return notifier_->is_enabled(); }

  // Starts a run at the record's timestamp and returns at once; while a
  // run is still going, none is started (said once per such run at info
  // level). Always succeeds.
  Status execute(ZelData& data) override;
  // Waits for a run in progress up to the stop bound, then abandons it
  // with a warning; a run not yet begun is dropped. Always succeeds.
  Status shutdown() override;

  // Blocks until no run is going or waiting; for tests and benchmarks.
  void wait_idle();
  // Whether a run has begun on the thread and not yet ended.
  bool run_going() const;
  // The notifier the runs use. Touch its state only while idle.
  StatsNotifier& notifier() { return *notifier_; }

 private:
  struct Shared;
  static void loop(const std::shared_ptr<Shared>& shared, const std::shared_ptr<StatsNotifier>& notifier);

  std::shared_ptr<StatsNotifier> notifier_;
  std::shared_ptr<std::atomic<bool>> abandon_;
  std::chrono::milliseconds stop_bound_;
  std::chrono::milliseconds abandon_grace_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace tessorim
