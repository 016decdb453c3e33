// Test doubles of the tick loop's seams: a plugin whose runs take fake
// time and return a chosen result, a clock that can request shutdown after
// some sleeps, and a crash-report scope that records what was opened.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/plugin.hpp"
#include "core/report_scope.hpp"
#include "tests/support/fake_clock.hpp"

namespace tessorim::testing {

class FakePlugin : public Plugin {
 public:
  FakePlugin(std::string name, uint32_t order, FakeClock* clock = nullptr)
      : name_(std::move(name)), order_(order), clock_(clock) {}

  std::string_view name() const override { return name_; }
  uint32_t order() const override { return order_; }
  std::optional<uint64_t> period() const override { return period_; }
  bool is_enabled() const override { return enabled_; }
  Status execute(ZelData& data) override {
    ++runs;
    if (on_run) on_run(data);
    if (clock_ != nullptr) clock_->advance(run_time);
    if (fail_with) return *fail_with;
    return {};
  }

  std::string name_;
  uint32_t order_;
  FakeClock* clock_;
  std::optional<uint64_t> period_;
  bool enabled_ = true;
  std::chrono::nanoseconds run_time{0};
  std::optional<CoreError> fail_with;
  std::function<void(ZelData&)> on_run;
  int runs = 0;
};

// A fake clock whose sleeps can set a flag after a number of slices.
class StoppingClock : public FakeClock {
 public:
  void sleep_for(std::chrono::nanoseconds d) override {
    FakeClock::sleep_for(d);
    if (stop_after_sleeps && sleeps.size() >= *stop_after_sleeps) flag.store(true);
  }
  std::optional<size_t> stop_after_sleeps;
  std::atomic<bool> flag{false};
};

struct ScopeCall {
  std::vector<ReportTag> tags;
  std::vector<std::string> fingerprint;
  int depth;  // nesting depth at which the scope was opened
};

class RecordingReportScope : public ReportScope {
 public:
  explicit RecordingReportScope(bool active) : active_(active) {}
  bool active() const override { return active_; }
  void with_scope(const std::vector<ReportTag>& tags, const std::vector<std::string>& fingerprint,
                  const std::function<void()>& fn) override {
    calls.push_back({tags, fingerprint, depth_});
    ++depth_;
    fn();
    --depth_;
  }
  std::vector<ScopeCall> calls;

 private:
  bool active_;
  int depth_ = 0;
};

}  // namespace tessorim::testing
