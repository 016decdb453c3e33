// Test support for the burster's tracker, adjuster and plugin: the
// stand-in container library (it records every zel_setup call), a
// scripted source of host idle shares and normal limits set by the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/bursting/normal_limits.hpp"
#include "core/overload.hpp"
#include "core/zelapi.hpp"
#include "plugins/burster/zels_tracker.hpp"
#include "tests/core/zelapi_stub_env.hpp"

namespace tessorim::testing {

// Counters whose every sample moves the idle share to the next scripted
// value (the last one repeats).
class ScriptedStat : public StatSource {
 public:
  explicit ScriptedStat(std::shared_ptr<std::vector<double>> shares) : shares_(std::move(shares)) {}
  CpuTimes sample() override {
    const double share = shares_->empty() ? 1.0 : (*shares_)[std::min(next_, shares_->size() - 1)];
    ++next_;
    const auto idle = static_cast<uint64_t>(share * 1000);
    times_[0] += 1000 - idle;
    times_[kIdleIndex] += idle;
    return times_;
  }

 private:
  std::shared_ptr<std::vector<double>> shares_;
  size_t next_ = 0;
  CpuTimes times_{};
};

// Normal limits the test sets.
class FixedNormalLimits : public NormalLimitsSource {
 public:
  explicit FixedNormalLimits(std::shared_ptr<NormalLimitsMap> map) : map_(std::move(map)) {}
  const NormalLimitsMap& load_normal_limits() override { return *map_; }

 private:
  std::shared_ptr<NormalLimitsMap> map_;
};

inline const ZelLimits kNormal100{.cpu = 100, .io = 1024, .ncpu = 1, .mem = 1048576, .ep = 20, .pmem = 262144,
                                  .nproc = 100, .iops = 1024};
// Readings of a container at its normal limits, and raised 2x / 1.5x.
inline constexpr CurrentLimits kAtNormal{100, 1024, 0};
inline constexpr CurrentLimits kRaised{200, 1536, 0};

// The stub's line for a setup of container `id` with cpu and io and the
// other words of kNormal100.
inline std::string setup_line(uint32_t id, uint64_t cpu, uint64_t io) {
  return std::to_string(id) + " " + std::to_string(cpu) + " 1 " + std::to_string(io) +
         " 20 1048576 0 262144 100 1024";
}

class BursterStub : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = load_zel_api();
    ASSERT_NE(api_, nullptr);
  }
  // A factory with quota 300 s in a window of 3600 s unless given.
  StateManagerFactory factory(BurstHistoryMap histories = {}, double quota = 300, double window = 3600) {
    auto f = StateManagerFactory::create(std::move(histories), LimitsSetter(api_), quota, window, 2.0, 1.5);
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error());
    return std::move(f).value();
  }

  ZelStubEnv stub_;
  std::shared_ptr<ZelApi> api_;
};

}  // namespace tessorim::testing
