// The per-container bursting state machine, setting limits through the
// stand-in container library (which records every zel_setup call).
#include "plugins/burster/zel_sm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/bursting/normal_limits.hpp"
#include "core/zelapi.hpp"
#include "tests/core/zelapi_stub_env.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;
using testing::ZelStubEnv;

constexpr auto S_EXISTED = BurstState::Existed;
constexpr auto S_UNBURSTED = BurstState::Unbursted;
constexpr auto S_BURSTED = BurstState::Bursted;
constexpr auto S_OVERUSING = BurstState::Overusing;

// With the multipliers 2.0 and 1.5 that manager() uses by default, these limits scale to cpu 200
// and io 1536, the raised pair that most readings below carry.
const ZelLimits kNormal{.cpu = 100, .io = 1024, .ncpu = 1, .mem = 1048576, .ep = 20, .pmem = 262144,
                        .nproc = 100, .iops = 1024};
// The stub's line for container `id` given cpu and io: the nine slots in the
// kernel's order cpu, ncpu, io, ep, mem, 0, pmem, nproc, iops.
std::string setup_line(uint32_t id, uint64_t cpu, uint64_t io) {
  // Just the id, cpu and io vary here. The other words are the ones of kNormal written out by
  // hand, so a change to kNormal has to be repeated in this string.
  return std::to_string(id) + " " + std::to_string(cpu) + " 1 " + std::to_string(io) + " 20 1048576 0 262144 100 1024";
}

class StateMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's stub is a member and therefore already exists when the library is loaded here.
    // A failed load is fatal, so no test body runs with a null api_.
    api_ = load_zel_api();
    ASSERT_NE(api_, nullptr);
  }

  // The starting state is not passed in: the manager derives it from the current limits, the
  // normal limits and the usage, so a test picks its state by choosing those. Each manager starts
  // with an empty history of its own.
  StateManager manager(CurrentLimits current, CurrentUsage usage = {}, ZelLimits normal = kNormal,
                       double cpu_mult = 2.0, double io_mult = 1.5, uint32_t id = 7, int64_t time = 1000) {
    return StateManager(time, id, normal, current, usage, cpu_mult, io_mult, 300, 3600, LimitsSetter(api_),
                        BurstHistory{});
  }
  // No normal limits are given, so the manager goes on comparing with the ones it already holds.
  // The test of negative limits calls StateInput::reading directly because it has to replace them.
  static StateInput reading(CurrentLimits current, CurrentUsage usage, int64_t time) {
    return StateInput::reading(std::nullopt, current, usage, time);
  }
  // Success gives an empty string, so comparing with an expected message also fails when the step
  // unexpectedly succeeded.
  static std::string error_of(const Result<std::optional<BurstTransition>, InvalidStateError>& r) {
    return r.ok() ? std::string() : r.error().display();
  }

  // Declared ahead of api_, so it is built first and destroyed last, and the library handle lives
  // inside the stub's lifetime.
  ZelStubEnv stub_;
  std::shared_ptr<ZelApi> api_;
};

// Classification looks at the limits first and at the usage second. Limits equal to the normal
// ones mean Unbursted however high the usage is; limits that differ mean Bursted or Overusing,
// depending on whether the usage has reached a normal limit.
TEST(BurstStateClassification, ComparesLimitsAsTheKernelHoldsThem) {
  struct Case {
    const char* name;
    CurrentLimits current;
    ZelLimits normal;
    CurrentUsage usage;
    BurstState want;
  };
  // 5000000000 is more than the 4294967295 that a 32-bit slot can hold, so the kernel can show no
  // more than the saturated value for it.
  const ZelLimits big_cpu{.cpu = 5000000000, .io = 1024};
  const ZelLimits big_io{.cpu = 100, .io = 5000000000};
  // The io limit counts units of 1024 bytes while the io usage counts bytes: a limit of 1024 is
  // reached at 1024 * 1024 = 1048576, and 1048575 is still below it. Reaching a limit exactly
  // already counts as overusing. A negative normal cpu or io gives Unbursted, whereas a negative
  // ep leaves the classification alone.
  const Case cases[] = {
      {"normal limits", {100, 1024, 0}, {.cpu = 100, .io = 1024}, {500, 99999999}, S_UNBURSTED},
      {"raised, usage below", {200, 2048, 0}, {.cpu = 100, .io = 1024}, {99, 1048575}, S_BURSTED},
      {"raised, cpu at the normal limit", {200, 2048, 0}, {.cpu = 100, .io = 1024}, {100, 0}, S_OVERUSING},
      {"raised, io at the normal limit", {200, 2048, 0}, {.cpu = 100, .io = 1024}, {0, 1048576}, S_OVERUSING},
      {"only io raised", {100, 2048, 0}, {.cpu = 100, .io = 1024}, {0, 0}, S_BURSTED},
      {"other words do not count", {100, 1024, 0}, kNormal, {0, 0}, S_UNBURSTED},
      {"cpu beyond a slot reads back saturated", {4294967295, 1024, 0}, big_cpu, {0, 0}, S_UNBURSTED},
      {"io beyond a slot reads back saturated", {100, 4294967295, 0}, big_io, {0, 0}, S_UNBURSTED},
      {"usage against the saturated limit", {1, 1024, 0}, big_cpu, {4294967295, 0}, S_OVERUSING},
      {"a huge io reading does not wrap", {100, std::numeric_limits<int64_t>::max(), 0}, big_io, {0, 0}, S_UNBURSTED},
      {"a negative normal cpu has nothing to compare", {300, 2048, 0}, {.cpu = -1, .io = 1024}, {500, 0}, S_UNBURSTED},
      {"a negative normal io likewise", {300, 2048, 0}, {.cpu = 100, .io = -5}, {500, 0}, S_UNBURSTED},
      {"a negative other word does not", {300, 2048, 0}, {.cpu = 100, .io = 1024, .ep = -1}, {500, 0}, S_OVERUSING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_burst_state(c.current, c.normal, c.usage), c.want);
  }
}

TEST(BurstLimits, ScaleCpuAndIoWithSaturation) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    ZelLimits normal;
    double cpu_mult, io_mult;
    int64_t cpu, io;
  };
  // The first row is plain scaling: 100 * 2.0 = 200 and 1024 * 1.5 = 1536. Fractions are cut off,
  // so 3 * 0.5 = 1.5 becomes 1. A product too large for int64_t is held at its maximum, as is an
  // infinite one, and a NaN multiplier gives 0.
  const Case cases[] = {
      {kNormal, 2.0, 1.5, 200, 1536},
      {{.cpu = kMax, .io = 1}, 2.0, 1.0, kMax, 1},
      {{.cpu = 4611686018427387904, .io = 3}, 2.0, 0.5, kMax, 1},  // 2^62 * 2 = 2^63 does not fit
      {{.cpu = 100, .io = 1024}, std::nan(""), 1.0, 0, 1024},
      {{.cpu = 100, .io = 1024}, 1.0, HUGE_VAL, 100, kMax},
  };
  for (const Case& c : cases) {
    const ZelLimits got = burst_limits(c.normal, c.cpu_mult, c.io_mult);
    EXPECT_EQ(got.cpu, c.cpu);
    EXPECT_EQ(got.io, c.io);
    // Limits other than cpu and io have to pass through unscaled, since the whole set is sent in
    // one zel_setup call.
    EXPECT_EQ(got.mem, c.normal.mem);
  }
}

// A burst has two phases: the command sends the limits and starts a wait, and a later reading that
// shows the new limits performs the state change. Until then further commands are refused.
TEST_F(StateMachine, BurstSendsScaledLimitsAndWaitsForAConfirmingReading) {
  struct Case {
    const char* name;
    CurrentUsage usage;  // of the confirming reading
    BurstState confirmed;
  };
  const Case cases[] = {{"usage below the normal limits", {10, 10}, S_BURSTED},
                        {"usage at the normal cpu limit", {100, 10}, S_OVERUSING}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stub per case starts with an empty record, so the exact comparison of setup lines below
    // sees the calls of this case alone.
    ZelStubEnv stub;
    LogCapture cap;
    StateManager m = manager({100, 1024, 0});
    ASSERT_EQ(m.state(), S_UNBURSTED);
    auto burst = m.step(StateInput::burst(1000));
    ASSERT_TRUE(burst.ok()) << burst.error().display();
    EXPECT_FALSE(burst.value().has_value()) << "a command alone changes no state";
    EXPECT_EQ(stub.setup_lines(), (std::vector<std::string>{setup_line(7, 200, 1536)}));
    ASSERT_TRUE(m.awaiting_states().has_value());
    // Both states have raised limits, and the usage in the confirming reading decides between
    // them, so either one has to count as confirmation.
    EXPECT_EQ(*m.awaiting_states(), (std::vector<BurstState>{S_BURSTED, S_OVERUSING}));

    // Still the old limits: no confirmation, every command refused.
    EXPECT_TRUE(m.step(reading({100, 1024, 0}, {}, 1005)).ok());
    EXPECT_EQ(error_of(m.step(StateInput::burst(1005))),
              "InvalidStateError: Waiting for confirmation from readings that limits have switched!");
    EXPECT_EQ(error_of(m.step(StateInput::unburst(1005))),
              "InvalidStateError: Waiting for confirmation from readings that limits have switched!");
    // The two refused commands did not reach the library; the one line is from the first burst.
    EXPECT_EQ(stub.setup_lines().size(), 1u);

    // The reading shows the limits that were sent, 200 and 1536. A cpu usage of 10 is below the
    // normal 100 and gives Bursted, while 100 reaches it and gives Overusing.
    auto confirmed = m.step(reading({200, 1536, 0}, c.usage, 1010));
    ASSERT_TRUE(confirmed.ok()) << confirmed.error().display();
    EXPECT_EQ(confirmed.value(), (BurstTransition{S_UNBURSTED, c.confirmed}));
    EXPECT_FALSE(m.awaiting_states().has_value());
    EXPECT_TRUE(cap.contains("ZEL \"7\": confirmed from readings that limits switched to " +
                             std::string(burst_state_display(c.confirmed))));
    // Waiting is over: the next command meets the state's own refusal.
    EXPECT_NE(error_of(m.step(StateInput::burst(1015))),
              "InvalidStateError: Waiting for confirmation from readings that limits have switched!");
  }
}

// An unburst waits for Unbursted alone. A reading that moves the machine to another state ends the
// wait with an error, but the new state is kept because it is what the reading showed.
TEST_F(StateMachine, UnburstAnsweredByOverusingEndsTheWaitWithAnError) {
  StateManager m = manager({200, 1536, 0}, {10, 10});
  ASSERT_EQ(m.state(), S_BURSTED);
  ASSERT_TRUE(m.step(StateInput::unburst(1000)).ok());
  EXPECT_EQ(stub_.setup_lines(), (std::vector<std::string>{setup_line(7, 100, 1024)}));
  // The limits are still the raised ones and cpu 150 is above the normal 100, so the state goes
  // from Bursted to Overusing. With an unchanged state the wait would simply have gone on.
  auto r = m.step(reading({200, 1536, 0}, {150, 0}, 1005));
  // The message spells the state reached in its display form and the awaited ones by their
  // enumerator names, hence the two styles.
  EXPECT_EQ(error_of(r), "InvalidStateError: ZEL \"7\": unexpected state OVERUSING while waiting for [Unbursted]");
  EXPECT_EQ(m.state(), S_OVERUSING);
  EXPECT_FALSE(m.awaiting_states().has_value());
  EXPECT_TRUE(m.history().timestamps.empty()) << "no Started for an unexpected change";
}

TEST_F(StateMachine, ALibraryRefusalIsTheStepsErrorAndNothingIsAwaited) {
  // Makes the stub answer -22 for container 7. It takes effect although the library was loaded
  // earlier, in SetUp.
  setenv("ZEL_STUB_CODES", "7=-22", 1);
  StateManager m = manager({100, 1024, 0});
  // The second round shows that the failure left no wait behind: otherwise its error would be the
  // one about waiting for confirmation instead of the library's code.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(error_of(m.step(StateInput::burst(1000 + i))), "InvalidStateError: zel_setup failed for ZEL 7: error code -22");
    EXPECT_FALSE(m.awaiting_states().has_value());
  }
  EXPECT_EQ(stub_.setup_lines().size(), 2u) << "each command is tried afresh";
  // With the code gone the same manager can burst, so an earlier refusal does not block it for
  // good.
  unsetenv("ZEL_STUB_CODES");
  EXPECT_TRUE(m.step(StateInput::burst(1002)).ok());
  EXPECT_TRUE(m.awaiting_states().has_value());
}

// Without a bound, a limit change that no reading ever shows would keep the manager refusing
// commands. After kMaxUnconfirmedReadings readings without a change it gives up with a warning and
// accepts commands again.
TEST_F(StateMachine, AWaitThatTheReadingsNeverConfirmEndsAfterTheBound) {
  struct Case {
    const char* name;
    CurrentLimits current;  // before the command and in every later reading
    CurrentUsage usage;
    // Used for both cpu and io. At 1.0 the burst limits equal the normal ones, so the reading
    // after the burst still classifies as Unbursted and cannot confirm it.
    double multiplier;
    StateInput::Kind command;
    std::string line;
  };
  const Case cases[] = {
      {"unburst while the readings keep the raised limits", {200, 1536, 0}, {10, 10}, 2.0, StateInput::Kind::Unburst,
       setup_line(7, 100, 1024)},
      {"burst with both multipliers at 1.0", {100, 1024, 0}, {}, 1.0, StateInput::Kind::Burst,
       setup_line(7, 100, 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZelStubEnv stub;
    LogCapture cap;
    StateManager m = manager(c.current, c.usage, kNormal, c.multiplier, c.multiplier);
    // Builds a new input for each call, because the same command is sent at several times.
    auto command = [&](int64_t t) {
      return m.step(c.command == StateInput::Kind::Burst ? StateInput::burst(t) : StateInput::unburst(t));
    };
    ASSERT_TRUE(command(1000).ok());
    // Runs one reading short of the bound, nine for the ten named in the message. The refused
    // commands in between do not count as readings, or the wait would end inside this loop.
    for (uint32_t i = 1; i < kMaxUnconfirmedReadings; ++i) {
      ASSERT_TRUE(m.step(reading(c.current, c.usage, 1000 + i)).ok());
      EXPECT_EQ(error_of(command(1000 + i)),
                "InvalidStateError: Waiting for confirmation from readings that limits have switched!");
    }
    EXPECT_FALSE(cap.contains("ZEL \"7\": limits did not switch within 10 readings, no longer waiting for confirmation"));
    // The tenth reading ends the wait. The step itself succeeds; giving up is reported in the log
    // and not as an error.
    ASSERT_TRUE(m.step(reading(c.current, c.usage, 1100)).ok());
    auto warning = cap.find("ZEL \"7\": limits did not switch within 10 readings, no longer waiting for confirmation");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->level, LogLevel::Warn);
    EXPECT_EQ(warning->target, "tessorim_plugins::burster::zel_sm");
    EXPECT_FALSE(m.awaiting_states().has_value());

    ASSERT_TRUE(command(1101).ok()) << "the next command is sent again";
    // The first and the last command produce the same line, and the nine refused ones in between
    // left none.
    EXPECT_EQ(stub.setup_lines(), (std::vector<std::string>{c.line, c.line}));
  }
}

TEST_F(StateMachine, LimitsBeyondASlotSaturateAndTheRestoreIsConfirmed) {
  ZelLimits normal = kNormal;
  // This is 4294967397. Cut down to 32 bits it would become 101, a plausible but tiny limit, so
  // the value tells truncation apart from saturation.
  normal.cpu = (int64_t{1} << 32) + 101;
  StateManager m = manager({4294967295, 1024, 0}, {}, normal);
  ASSERT_EQ(m.state(), S_UNBURSTED) << "the kernel shows the saturated normal cpu";
  ASSERT_TRUE(m.step(StateInput::burst(1000)).ok());
  // The cpu slot shows 4294967295 both before and after the burst, because the normal and the
  // doubled value saturate alike. The io change from 1024 to 1536 is what confirms it.
  ASSERT_TRUE(m.step(reading({4294967295, 1536, 0}, {}, 1005)).ok());
  ASSERT_EQ(m.state(), S_BURSTED);
  ASSERT_TRUE(m.step(StateInput::unburst(1010)).ok());
  EXPECT_EQ(stub_.setup_lines(),
            (std::vector<std::string>{setup_line(7, 4294967295, 1536), setup_line(7, 4294967295, 1024)}));
  // Confirmation depends on comparing with the saturated normal cpu. Compared with the unsaturated
  // 4294967397, the reading would still look raised and the restore would stay unconfirmed.
  auto restored = m.step(reading({4294967295, 1024, 0}, {}, 1015));
  ASSERT_TRUE(restored.ok()) << restored.error().display();
  EXPECT_EQ(restored.value(), (BurstTransition{S_BURSTED, S_UNBURSTED}));
  EXPECT_FALSE(m.awaiting_states().has_value());
}

TEST_F(StateMachine, CommandsRefusedByState) {
  struct Case {
    const char* name;
    CurrentLimits current;
    CurrentUsage usage;
    // Sends a disappearance before the command, which puts the machine into Existed whatever its
    // limits were.
    bool disappear;
    StateInput::Kind command;
    std::string error;
  };
  const Case cases[] = {
      {"burst when bursted", {200, 1536, 0}, {10, 10}, false, StateInput::Kind::Burst, "Already bursted!"},
      {"burst when overusing", {200, 1536, 0}, {100, 10}, false, StateInput::Kind::Burst,
       "ZEL is overusing i.e. is also already bursted!"},
      {"burst when gone", {100, 1024, 0}, {}, true, StateInput::Kind::Burst, "ZEL does not exist!"},
      {"unburst when unbursted", {100, 1024, 0}, {}, false, StateInput::Kind::Unburst, "Already unbursted!"},
      {"unburst when gone", {200, 1536, 0}, {}, true, StateInput::Kind::Unburst, "ZEL does not exist!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateManager m = manager(c.current, c.usage);
    if (c.disappear) {
      ASSERT_TRUE(m.step(StateInput::disappeared(1001)).ok());
    }
    auto r = m.step(c.command == StateInput::Kind::Burst ? StateInput::burst(1002) : StateInput::unburst(1002));
    EXPECT_EQ(error_of(r), "InvalidStateError: " + c.error);
    EXPECT_FALSE(m.awaiting_states().has_value());
  }
  // The cases share the fixture's stub, so this one check covers them together: a refusal by state
  // comes before any library call.
  EXPECT_TRUE(stub_.setup_lines().empty());
}

// The history gets a timestamp each time Overusing is entered or left, so entries alternate
// between start and end. Other readings add nothing.
TEST_F(StateMachine, OveruseTransitionsWriteTheHistory) {
  LogCapture cap;
  StateManager m = manager({200, 1536, 0}, {100, 0}, kNormal, 2.0, 1.5, 7, 1000);
  EXPECT_EQ(m.state(), S_OVERUSING);
  EXPECT_EQ(m.history().timestamps, (std::vector<double>{1000})) << "created overusing: Started at creation";

  struct Step {
    StateInput input;
    std::optional<BurstTransition> transition;
    std::vector<double> history;
  };
  // The steps run on one manager, each starting from the state the previous one left, so their
  // order and rising times matter. Overusing is left in three ways here: usage falls, limits
  // return to normal, and the container disappears. Each closes the open interval.
  const Step steps[] = {
      {reading({200, 1536, 0}, {10, 0}, 1010), BurstTransition{S_OVERUSING, S_BURSTED}, {1000, 1010}},
      {reading({200, 1536, 0}, {10, 0}, 1015), std::nullopt, {1000, 1010}},
      {reading({200, 1536, 0}, {0, 2000000}, 1020), BurstTransition{S_BURSTED, S_OVERUSING}, {1000, 1010, 1020}},
      {reading({100, 1024, 0}, {0, 2000000}, 1030), BurstTransition{S_OVERUSING, S_UNBURSTED}, {1000, 1010, 1020, 1030}},
      {reading({200, 1536, 0}, {100, 0}, 1040), BurstTransition{S_UNBURSTED, S_OVERUSING},
       {1000, 1010, 1020, 1030, 1040}},
      {StateInput::disappeared(1050), BurstTransition{S_OVERUSING, S_EXISTED}, {1000, 1010, 1020, 1030, 1040, 1050}},
  };
  for (const Step& s : steps) {
    auto r = m.step(s.input);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value(), s.transition);
    EXPECT_EQ(m.history().timestamps, s.history);
  }
  // The three closed intervals are 1000 to 1010, 1020 to 1030 and 1040 to 1050.
  EXPECT_DOUBLE_EQ(m.history().closed_time, 10 + 10 + 10);
  EXPECT_TRUE(cap.contains("ZEL \"7\": transitioned from OVERUSING to EXISTED"));

  // Two changes within one second: the second append is refused and logged.
  StateManager same = manager({200, 1536, 0}, {100, 0}, kNormal, 2.0, 1.5, 7, 2000);
  // Creation in Overusing already wrote 2000, and history timestamps must strictly increase, so
  // the end at 2000 is refused. The step still succeeds.
  ASSERT_TRUE(same.step(reading({200, 1536, 0}, {0, 0}, 2000)).ok());
  EXPECT_TRUE(cap.contains("ZEL \"7\": history append error: Timestamp 2000 must be greater than the latest known one 2000!"));
  EXPECT_EQ(same.state(), S_BURSTED) << "the state change stands";
}

TEST_F(StateMachine, DisappearingWhileWaitingClearsTheWait) {
  LogCapture cap;
  StateManager m = manager({100, 1024, 0});
  ASSERT_TRUE(m.step(StateInput::burst(1000)).ok());
  // Existed is not among the awaited states either, but unlike an unexpected Overusing it gives an
  // ordinary transition and no error.
  auto r = m.step(StateInput::disappeared(1005));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (BurstTransition{S_UNBURSTED, S_EXISTED}));
  EXPECT_FALSE(m.awaiting_states().has_value());
  EXPECT_TRUE(cap.contains("ZEL \"7\": disappeared while waiting for confirmation"));
}

TEST_F(StateMachine, NegativeNormalLimitsAreLeftAsTheyAre) {
  const std::string text = R"({"1001": {"cpu": -1, "io": 1024}, "1002": {"cpu": 100, "io": 1024}})";
  auto normal = parse_zel_limits_map(text);
  ASSERT_TRUE(normal.ok()) << normal.error();
  // The parser passes the negative value on unchanged; refusing it is left to the state machine.
  ASSERT_EQ(normal->at(1001).cpu, -1);

  LogCapture cap;
  StateManager negative = manager({100, 1024, 0}, {}, normal->at(1001), 2.0, 1.5, 1001);
  StateManager plain = manager({100, 1024, 0}, {}, normal->at(1002), 2.0, 1.5, 1002);
  EXPECT_EQ(negative.state(), S_UNBURSTED);
  EXPECT_TRUE(negative.holds_negative_limits());
  EXPECT_FALSE(plain.holds_negative_limits());
  // A burst pass over both: only 1002 reaches the library.
  EXPECT_EQ(error_of(negative.step(StateInput::burst(1000))), "InvalidStateError: Normal limits hold a negative value!");
  EXPECT_TRUE(plain.step(StateInput::burst(1000)).ok());
  // Words missing from the JSON are sent as 0. The cpu and io are the normal 100 and 1024 scaled
  // to 200 and 1536.
  EXPECT_EQ(stub_.setup_lines(), (std::vector<std::string>{"1002 200 0 1536 0 0 0 0 0 0"}));
  EXPECT_FALSE(negative.awaiting_states().has_value());

  // Raised by someone else, with a negative word: the restore is refused.
  StateManager raised = manager({200, 1536, 0}, {}, ZelLimits{.cpu = 100, .io = 1024, .ep = -1}, 2.0, 1.5, 1003);
  // Just ep is negative, which does not affect classification, so the raised limits are still
  // recognised. The refusal comes at the command, where the complete set of words would be sent.
  ASSERT_EQ(raised.state(), S_BURSTED);
  EXPECT_EQ(error_of(raised.step(StateInput::unburst(1006))), "InvalidStateError: Normal limits hold a negative value!");
  EXPECT_EQ(stub_.setup_lines().size(), 1u);

  // One debug line while the value stays, another when it comes back.
  const std::string line = "ZEL \"1001\": normal limits hold a negative value, its limits are left as they are";
  // Adds the outcome of the comparison as 0 or 1. The exact message includes the id, so lines
  // about container 1003 are not counted.
  auto count = [&] {
    size_t n = 0;
    for (const auto& r : cap.records()) n += r.message == line && r.level == LogLevel::Debug;
    return n;
  };
  // Creation and the refused burst together leave a single line, so the message is not repeated at
  // each use of the value.
  EXPECT_EQ(count(), 1u);
  // Here the reading brings new normal limits and no current ones. Valid limits clear the negative
  // mark, which is why the next negative reading logs again.
  ASSERT_TRUE(negative.step(StateInput::reading(ZelLimits{.cpu = 100, .io = 1024}, std::nullopt, {}, 1010)).ok());
  EXPECT_FALSE(negative.holds_negative_limits());
  ASSERT_TRUE(negative.step(StateInput::reading(normal->at(1001), std::nullopt, {}, 1015)).ok());
  EXPECT_EQ(count(), 2u);
}

}  // namespace
}  // namespace tessorim
