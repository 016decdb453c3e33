// The helper runner against real child processes: the stand-in helpers
// and small shell programs given as argument vectors.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "plugins/helpers/helper_output.hpp"
#include "plugins/helpers/helper_runner.hpp"
#include "tests/plugins/helpers_fake_host.hpp"

namespace tessorim {
namespace {

using testing::FakeHelperHost;
using testing::process_alive;

// Runs /bin/sh with a script of the test's own (the runner adds no shell).
HelperResult<HelperOutput> sh(const std::string& script, uint64_t timeout = 10) {
  return ProcessHelperRunner().run("/bin/sh", {"-c", script}, timeout);
}

// Folds both layers of failure into one string that a table can compare: "run failed:" when the
// runner gave no output, "err:" when the exit status or the encoding was rejected, "ok:" plus the
// text otherwise.
std::string answer(const HelperResult<HelperOutput>& run, const std::string& program = "/bin/sh") {
  if (!run.ok()) return "run failed: " + run.error().message;
  auto text = helper_output_text(program, run.value());
  return text.ok() ? "ok:" + text.value() : "err:" + text.error().message;
}

// Polls for up to 200 x 10 ms, about 2 s, because a grandchild is not this process's child and
// cannot be waited for. The last check after the loop catches a process that ended during the
// final sleep.
bool wait_gone(pid_t pid) {
  for (int i = 0; i < 200 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !process_alive(pid);
}

TEST(HelperOutputText, StatusStderrAndUtf8Rules) {
  struct Case {
    const char* script;
    std::string expected;
  };
  // Standard error is quoted up to 500 bytes, so the 600 bytes written by the script come back as
  // 500.
  const std::string cut600(500, 'a');
  // 499 ASCII bytes then a 3-byte character: byte 500 falls inside it.
  const std::string cut_inside(499, 'b');
  // Standard output is strict and untrimmed: a bad byte is an error, and surrounding blanks
  // survive. Standard error is trimmed and lenient: \377 becomes the replacement character. In the
  // UTF-8 cases, \342\202 at the end of the output is incomplete from index 2, after "ab", while
  // the same two bytes followed by "x" are an invalid sequence of 2 bytes. \355\240 fails at its
  // second byte, so just 1 byte is reported.
  const Case cases[] = {
      {"exit 0", "ok:"},
      {"printf ' {\"a\": 1} \\n'", "ok: {\"a\": 1} \n"},
      {"echo out; printf '  no such user\\n' >&2; exit 3", "err:/bin/sh exited with exit status: 3: no such user"},
      {"exit 1", "err:/bin/sh exited with exit status: 1: "},
      {"printf ' \\n\\t ' >&2; exit 4", "err:/bin/sh exited with exit status: 4: "},
      {"head -c 600 /dev/zero | tr '\\0' a >&2; exit 1", "err:/bin/sh exited with exit status: 1: " + cut600},
      {"head -c 499 /dev/zero | tr '\\0' b >&2; printf '\\342\\202\\254' >&2; exit 1",
       "err:/bin/sh exited with exit status: 1: " + cut_inside},
      {"printf 'bad \\377\\n' >&2; exit 2", "err:/bin/sh exited with exit status: 2: bad \xEF\xBF\xBD"},
      {"printf '\\377'", "err:helper output is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"printf 'ab\\342\\202'", "err:helper output is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
      {"printf '\\355\\240\\200'",
       "err:helper output is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"printf '\\342\\202x'", "err:helper output is not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"printf 'caf\\303\\251'", "ok:caf\xC3\xA9"},
      {"kill -9 $$", "err:/bin/sh exited with signal: 9 (SIGKILL): "},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(sh(c.script)), c.expected) << c.script;
}

TEST(HelperRunner, MissingProgramFailsToSpawn) {
  // A program that cannot be started is an error of the run itself, not an exit status as a shell
  // would report it.
  auto run = ProcessHelperRunner().run("/nonexistent/tessorim-helper", {"x"}, 5);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message,
            "failed to spawn /nonexistent/tessorim-helper: No such file or directory (os error 2)");
}

TEST(HelperRunner, ArgumentsReachTheProgramVerbatim) {
  // The host comes first because its constructor sets TESSORIM_ROOT and installs the helpers; its
  // destructor restores the variable and removes the folder.
  FakeHelperHost host;
  ASSERT_TRUE(host.installed());
  host.reply("cpapi", "login-url", "\"x\"");
  // Shell syntax, quotes, an empty string and a glob: each would be changed, split or dropped if a
  // shell or a joined command line stood in between.
  const std::vector<std::string> args = {"login-url", "a b; rm -rf /tmp/x", "$(id)", "'q\"", "", "*"};
  auto run = real_helper_runner().run(FakeHelperHost::cpapi(), args, 10);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run.value().stdout_bytes, "\"x\"");
  ASSERT_EQ(host.calls().size(), 1u);
  // The log holds the arguments as a JSON array after the helper's name. The raw string needs its
  // X delimiter because the text contains )" after $(id, which would end a plain raw string early.
  EXPECT_EQ(host.calls()[0], R"X(["cpapi", "login-url", "a b; rm -rf /tmp/x", "$(id)", "'q\"", "", "*"])X");
}

TEST(HelperRunner, FailingHelperQuotesItsTrimmedStderr) {
  FakeHelperHost host;
  ASSERT_TRUE(host.installed());
  host.reply("cpapi", "user-info", "{\"users\": []}");
  host.mode("cpapi", "user-info", R"({"exit": 3, "stderr": "  no such user\n"})");
  auto run = run_helper(FakeHelperHost::cpapi(), {"user-info", "1000"}, 10);
  // Exit status 3 still counts as a completed run; helper_output_text is what turns the status
  // into an error.
  ASSERT_TRUE(run.ok()) << run.error().message;
  auto text = helper_output_text(FakeHelperHost::cpapi(), run.value());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, FakeHelperHost::cpapi() + " exited with exit status: 3: no such user");
}

TEST(HelperRunner, MegabyteOnBothStreamsCompletes) {
  FakeHelperHost host;
  ASSERT_TRUE(host.installed());
  host.reply("vex", "limits", "{}");
  // One mebibyte per stream is more than a pipe normally buffers, so a runner that drained one
  // stream before the other would block along with the helper.
  host.mode("vex", "limits", R"({"bulk_bytes": 1048576, "stderr": "done"})");
  auto run = run_helper(FakeHelperHost::vex(), {"limits"}, 20);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_TRUE(run.value().status.success());
  // The reply follows the bulk bytes: 1048576 plus the 2 of "{}", and on standard error plus the 4
  // of "done".
  EXPECT_EQ(run.value().stdout_bytes.size(), 1048576u + 2);
  EXPECT_EQ(run.value().stdout_bytes.substr(1048576), "{}");
  EXPECT_EQ(run.value().stderr_bytes.size(), 1048576u + 4);
}

// Real time-outs: the time-out is one second here; the clients' own
// figures (30 s and 15 s) are checked through a fake runner.
TEST(HelperRunnerTimeout, SleepingHelperIsKilledAndReaped) {
  FakeHelperHost host;
  ASSERT_TRUE(host.installed());
  host.reply("qm", "status", "{}");
  host.mode("qm", "status", R"({"pid_file": "helper.pid", "sleep": 20})");
  const auto start = std::chrono::steady_clock::now();
  auto run = run_helper(FakeHelperHost::qm(), {"status"}, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message, FakeHelperHost::qm() + " timed out after 1s");
  // The lower bound shows that the full second was granted, the upper one that the 20 s sleep was
  // not waited out.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  const pid_t helper = host.read_pid("helper.pid");
  ASSERT_GT(helper, 0);
  // Reaped by the runner: not even a zombie is left.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(helper)));
}

TEST(HelperRunnerTimeout, GrandchildHoldingStdoutCannotHangTheCaller) {
  struct Case {
    const char* mode;
  };
  // The helper answers and exits at once, or sleeps too; either way a
  // grandchild keeps both pipes open for 20 s.
  const Case cases[] = {{R"({"pid_file": "helper.pid", "grandchild": 20})"},
                        {R"({"pid_file": "helper.pid", "grandchild": 20, "sleep": 20})"}};
  for (const auto& c : cases) {
    // On a busy machine the helper may be killed at the time-out before it
    // has started its grandchild, which leaves nothing to check: such an
    // attempt is run again, a few times at most.
    pid_t grandchild = -1;
    for (int attempt = 0; attempt < 3 && grandchild <= 0; ++attempt) {
      // A new host per attempt means a new folder, so a pid file from an earlier attempt cannot be
      // read by mistake.
      FakeHelperHost host;
      ASSERT_TRUE(host.installed());
      host.reply("cpapi", "resellers", "[]");
      host.mode("cpapi", "resellers", c.mode);
      const auto start = std::chrono::steady_clock::now();
      auto run = run_helper(FakeHelperHost::cpapi(), {"resellers"}, 1);
      const auto took = std::chrono::steady_clock::now() - start;
      // Even when the helper itself exits at once, the run times out, because the grandchild still
      // holds the pipes open and the output never reaches its end.
      ASSERT_FALSE(run.ok()) << c.mode;
      EXPECT_EQ(run.error().message, FakeHelperHost::cpapi() + " timed out after 1s");
      EXPECT_LT(took, std::chrono::milliseconds(2500)) << c.mode;
      grandchild = host.read_pid("grandchild.pid");
      if (grandchild <= 0) continue;
      // The grandchild would sleep for 20 s and wait_gone gives up after about 2 s, so passing
      // means it was killed and not merely left behind.
      EXPECT_TRUE(wait_gone(grandchild)) << c.mode;
      EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(host.read_pid("helper.pid"))));
    }
    ASSERT_GT(grandchild, 0) << c.mode << ": the helper never started its grandchild";
  }
}

TEST(HelperRunner, ConcurrentRunsShareNothing) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock and no
  // reallocation moves them; the results are read after the joins.
  std::vector<std::string> results(6);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] { results[i] = answer(sh("printf %s " + std::to_string(i))); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], "ok:" + std::to_string(i));
}

// The output cap and standard error sent to the null device, on the real
// runner and on the default every other runner inherits.
TEST(HelperRunnerLimits, OutputCapAndDiscardedStderr) {
  struct Case {
    const char* script;
    size_t cap;
    size_t kept;
    bool truncated;
  };
  // Output of exactly the cap, 1000 bytes, is not truncated; one byte more is, and 1000 are kept.
  const Case cases[] = {
      {"head -c 1000 /dev/zero", 1000, 1000, false},
      {"head -c 1001 /dev/zero", 1000, 1000, true},
      // A program that would write without end is stopped at the cap.
      {"cat /dev/zero", 65536, 65536, true},
      {"echo noise >&2; printf abc", 10, 3, false},
  };
  for (const auto& c : cases) {
    RunLimits limits;
    limits.stdout_cap = c.cap;
    limits.stderr_to_null = true;
    auto run = ProcessHelperRunner().run_limited("/bin/sh", {"-c", c.script}, 10, limits);
    ASSERT_TRUE(run.ok()) << c.script << ": " << run.error().message;
    EXPECT_EQ(run.value().stdout_bytes.size(), c.kept) << c.script;
    EXPECT_EQ(run.value().stdout_truncated, c.truncated) << c.script;
    EXPECT_TRUE(run.value().stderr_bytes.empty()) << c.script;
    // A truncated run may have been stopped at the cap, so success is required just of the runs
    // that were not cut.
    EXPECT_TRUE(c.truncated || run.value().status.success()) << c.script;
  }

  // Overrides run alone, so run_limited is the inherited default, which has to apply the limits to
  // output already collected: "0123456789" is cut to "0123" and "err" is dropped.
  class Canned : public HelperRunner {
   public:
    HelperResult<HelperOutput> run(const std::string&, const std::vector<std::string>&, uint64_t) override {
      return HelperOutput{ExitStatus{0}, "0123456789", "err"};
    }
  } canned;
  RunLimits limits;
  limits.stdout_cap = 4;
  limits.stderr_to_null = true;
  auto cut = canned.run_limited("/x", {}, 1, limits);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut.value().stdout_bytes, "0123");
  EXPECT_TRUE(cut.value().stdout_truncated);
  EXPECT_TRUE(cut.value().stderr_bytes.empty());
}

}  // namespace
}  // namespace tessorim
