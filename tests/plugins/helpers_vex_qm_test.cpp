// The vexator and monitoring helper clients.
#include <gtest/gtest.h>

#include "plugins/helpers/qm_helper.hpp"
#include "plugins/helpers/vex_helper.hpp"
#include "tests/plugins/helpers_fake_host.hpp"
#include "tests/plugins/helpers_fake_runner.hpp"

namespace tessorim {
namespace {

using testing::FakeHelperHost;
using testing::FakeHelperRunner;

// A success yields "<ok>", which equals none of the expected error texts, so an unexpected success
// fails the comparison and shows up readably in the output.
template <typename T>
std::string error_of(const HelperResult<T>& r) {
  return r.ok() ? "<ok>" : r.error().message;
}

// Runs both clients over one runner, so the log holds their calls in order: the limits call first,
// the status call second. No reply is scripted for the status; its result is discarded because the
// program, arguments and time-out of the call are what counts.
TEST(VexHelperClient, DefaultsAreTheFixedPathAnd15Seconds) {
  FakeHelperRunner runner;
  runner.reply("limits", "{}");
  VexHelperClient vex(runner);
  QmHelperClient qm(runner);
  EXPECT_EQ(vex.timeout_secs(), 15u);
  EXPECT_EQ(qm.timeout_secs(), 15u);
  ASSERT_TRUE(vex.get_vex_limits({"alice", "bob"}).ok());
  (void)qm.get_qm_status();
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, paths::host_path(paths::kVexHelper).string());
  // The user names follow the subcommand as separate arguments, in the order given.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"limits", "alice", "bob"}));
  EXPECT_EQ(calls[0].timeout_secs, 15u);
  EXPECT_EQ(calls[1].program, paths::host_path(paths::kQmHelper).string());
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"status"});
  EXPECT_EQ(calls[1].timeout_secs, 15u);
}

// With no users the answer is a success with an empty map, not an error. No reply is scripted, and
// the empty call log proves that the helper was not asked without names.
TEST(VexHelperClient, EmptyUserListRunsNothing) {
  FakeHelperRunner runner;
  auto limits = VexHelperClient(runner).get_vex_limits({});
  ASSERT_TRUE(limits.ok());
  EXPECT_TRUE(limits.value().empty());
  EXPECT_TRUE(runner.calls().empty());
}

TEST(VexHelperClient, ReadsEntries) {
  // Covers the lenient side of the reader: an unknown key such as "extra" is skipped, whatever it
  // holds, and a null cpu reads like a missing one. An "error" inside an entry is data about that
  // user and does not fail the whole reply.
  const char* reply = R"({
    "alice": {"cpu": 25, "io": 1.5, "extra": {"x": 1}},
    "bob": {"absent": true},
    "carol": {"cpu": null, "error": "no such user"},
    "dave": {"cpu": 1, "io": 2},
    "dave": {"cpu": 3}
  })";
  auto read = read_vex_limits(reply);
  ASSERT_TRUE(read.ok()) << read.error();
  const auto& m = read.value();
  // Five entries make four users, because dave appears twice.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("alice"), (VexLimits{25.0, 1.5, std::nullopt, false}));
  EXPECT_EQ(m.at("bob"), (VexLimits{std::nullopt, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(m.at("carol"), (VexLimits{std::nullopt, std::nullopt, "no such user", false}));
  // The later dave replaces the earlier one as a whole: cpu is 3 and io is unset, not the 2 of the
  // first entry.
  EXPECT_EQ(m.at("dave"), (VexLimits{3.0, std::nullopt, std::nullopt, false}));
}

TEST(VexHelperClient, ParseErrorsQuoteTheOutput) {
  struct Case {
    std::string reply;
    std::string error;  // without the ": output=..." tail
  };
  const Case cases[] = {
      {R"({"a": {"absent": null}})", "invalid type: null, expected a boolean at line 1 column 21"},
      {R"({"a": {"cpu": 1, "cpu": 2}})", "duplicate field `cpu` at line 1 column 22"},
      {R"({"a": {"cpu": "1"}})", "invalid type: string \"1\", expected f64 at line 1 column 17"},
      {R"({"a": 5})", "invalid type: integer `5`, expected struct VexLimits at line 1 column 7"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 1"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) {
    FakeHelperRunner runner;
    runner.reply("limits", c.reply);
    // The second constructor argument replaces the fixed path. The raw reply follows "output="
    // unchanged, line breaks included.
    EXPECT_EQ(error_of(VexHelperClient(runner, "/x/vex").get_vex_limits({"a"})),
              "failed to parse vex-helper JSON: " + c.error + ": output=" + c.reply)
        << c.reply;
  }
  FakeHelperRunner runner;
  // A failure of the runner is passed on word for word, without the parse prefix.
  runner.fail("limits", "/x/vex timed out after 15s");
  EXPECT_EQ(error_of(VexHelperClient(runner, "/x/vex").get_vex_limits({"a"})), "/x/vex timed out after 15s");
  // The exit status is looked at before the output: stdout is empty, which would not parse, but
  // the error tells of status 4 and the trimmed stderr.
  runner.reply("limits", "", 4, "vexator down\n");
  EXPECT_EQ(error_of(VexHelperClient(runner, "/x/vex").get_vex_limits({"a"})),
            "/x/vex exited with exit status: 4: vexator down");
}

TEST(QmHelperClient, ReadsTheStatus) {
  struct Case {
    std::string reply;
    std::string expected;  // "" for success
  };
  // An "error" beside the two flags still reads as success, and unknown keys are ignored. Both
  // flags are required and must be booleans, so 0 does not pass for false. The missing field is
  // noticed at the closing brace, which is column 23 of that reply; an empty reply is reported at
  // column 0.
  const Case cases[] = {
      {R"({"qmt_disabled": false, "client_enabled": true, "other": 1})", ""},
      {R"({"qmt_disabled": true, "client_enabled": false, "error": "license"})", ""},
      {R"({"qmt_disabled": false})",
       R"(failed to parse qm-helper JSON: missing field `client_enabled` at line 1 column 23: output={"qmt_disabled": false})"},
      {R"({"qmt_disabled": 0, "client_enabled": true})",
       R"(failed to parse qm-helper JSON: invalid type: integer `0`, expected a boolean at line 1 column 18: output={"qmt_disabled": 0, "client_enabled": true})"},
      {"", "failed to parse qm-helper JSON: EOF while parsing a value at line 1 column 0: output="},
  };
  for (const auto& c : cases) {
    FakeHelperRunner runner;
    runner.reply("status", c.reply);
    auto status = QmHelperClient(runner, "/x/qm").get_qm_status();
    EXPECT_EQ(status.ok() ? "" : status.error().message, c.expected) << c.reply;
  }
  auto both = read_qm_status(R"({"qmt_disabled": true, "client_enabled": false, "error": "license"})");
  ASSERT_TRUE(both.ok());
  // The error text is kept next to the flags, so a caller has to look at it even when the read
  // succeeded.
  EXPECT_EQ(both.value(), (QmStatus{true, false, "license"}));
}

TEST(HelperClientsStandIn, AnswerThroughTheFixedPaths) {
  FakeHelperHost host;
  ASSERT_TRUE(host.installed());
  host.reply("vex", "limits", R"({"alice": {"cpu": 10, "io": 20}})");
  host.reply("qm", "status", R"({"qmt_disabled": false, "client_enabled": true})");
  auto limits = helpers::get_vex_limits({"alice"});
  ASSERT_TRUE(limits.ok()) << limits.error().message;
  EXPECT_EQ(limits.value().at("alice").cpu, 10.0);
  auto status = helpers::get_qm_status();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_TRUE(status.value().client_enabled);
  EXPECT_EQ(host.calls(), (std::vector<std::string>{R"(["vex", "limits", "alice"])", R"(["qm", "status"])"}));
}

}  // namespace
}  // namespace tessorim
