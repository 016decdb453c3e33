// The top viewer's vexator sources: the snapshot file, the top tool's
// output read on its stand-in, and the vex helper's mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli/frame/caller_identity.hpp"
#include "cli/frame/vexctl_host.hpp"
#include "core/host_paths.hpp"
#include "plugins/helpers/vexctl_status.hpp"
#include "plugins/helpers/vexmon_sources.hpp"
#include "tests/plugins/helpers_fake_runner.hpp"
#include "tests/support/run_as.hpp"
#include "tests/support/simulated_root.hpp"

namespace tessorim::vexmon {
namespace {

// Covers the two field parsers that the output reader is built on. Neither reports an error: a
// size that cannot be read becomes 0, and a restriction falls back to "unknown" or "-" with time
// 0.
TEST(VexmonFigures, SizesAndRestrictions) {
  struct SizeCase {
    const char* text;
    double value;
  };
  // K, M and G, in either case, multiply by powers of 1024, so 1.5K is 1.5 * 1024 = 1536. The
  // product has to stay finite: 1e305K is 1.024e308 and fits a double, while 2e306K would be
  // 2.048e309 and gives 0. An unknown suffix such as T gives 0 and not the bare number.
  const std::vector<SizeCase> sizes = {
      {"1.5K", 1536},   {"2M", 2097152}, {"1G", 1073741824}, {"3k", 3072}, {"2m", 2097152}, {"1g", 1073741824},
      {"5T", 0},        {"10", 10},      {"", 0},            {"K", 0},     {"xK", 0},       {"-2", -2},
      {"1e3", 1000},    {"nan", 0},      {"inf", 0},         {"nanK", 0},  {"infM", 0},     {"1e400", 0},
      {"2.5é", 0},      {"2e306K", 0},   {"1e303M", 0},       {"1e300G", 0}, {"1e305K", 1e305 * 1024},
  };
  for (const SizeCase& c : sizes) EXPECT_EQ(parse_size(c.text), c.value) << c.text;

  struct RestrictionCase {
    const char* field;
    const char* cause;
    int64_t time;
  };
  // The time is what follows the last slash, as "a/b/12" shows, and a field without a slash may be
  // a time alone, as "42" does. The cause need not be the whole text: "readcpu" gives "cpu", which
  // goes before "read". Letter case counts, so "CPU" is unknown. 9223372036854775808 is one above
  // the signed 64-bit range and leaves the time at 0 without losing the cause.
  const std::vector<RestrictionCase> restrictions = {
      {"-", "-", 0},
      {"", "-", 0},
      {"cpu/1700000000", "cpu", 1700000000},
      {"write", "write", 0},
      {"42", "unknown", 42},
      {"CPU/5", "unknown", 5},
      {"read/x", "read", 0},
      {"readcpu/+7", "cpu", 7},
      {"write/-3", "write", -3},
      {"cpu/", "cpu", 0},
      {"cpu/9223372036854775808", "cpu", 0},
      {"a/b/12", "unknown", 12},
  };
  for (const RestrictionCase& c : restrictions) {
    // The parentheses around the pair keep the commas in its braces from being split into macro
    // arguments.
    EXPECT_EQ(parse_restriction(c.field), (std::pair<std::string, int64_t>{c.cause, c.time})) << c.field;
  }
}

TEST(VexmonFigures, OutputLinesMergeIntoTheMap) {
  VexFiguresByUser m;
  merge_vexmon_output(m, "bob 0/12.5 1.5K 2M cpu/1700000000\n");
  EXPECT_TRUE(m.empty()) << "the first line is always skipped";

  // A figure written as a pair counts by its first half if that is above zero and otherwise by its
  // second: 3/7 is 3, 0/12.5 is 12.5 and -1/4 is 4. Read and write are then added, so bob has 1536
  // + 2097152 = 2098688. A line with fewer than five fields is dropped, and fields after the fifth
  // are ignored.
  merge_vexmon_output(m,
                      "USER CPU READ WRITE RESTRICT\r\n"
                      "bob 0/12.5 1.5K 2M cpu/1700000000 extra fields\r\n"
                      "short 1 2 3\n"
                      "cpus 3/7 5/ /5 -\n"
                      "neg -1/4 0/512 x -\n"
                      "bad x/y nan inf/nan -\n"
                      "huge 1 1e308 1e308 -\n");
  EXPECT_EQ(m.at("bob"), (UserVexFigures{12.5, 2098688, "cpu", 1700000000}));
  EXPECT_FALSE(m.count("short"));
  EXPECT_EQ(m.at("cpus"), (UserVexFigures{3, 10, "-", 0}));
  EXPECT_EQ(m.at("neg"), (UserVexFigures{4, 512, "-", 0}));
  EXPECT_EQ(m.at("bad"), (UserVexFigures{0, 0, "-", 0}));
  // Read and write each fit a float, their sum does not.
  EXPECT_EQ(m.at("huge"), (UserVexFigures{1, 0, "-", 0}));

  // An entry is replaced as a whole or not at all. In the second merge the I/O figure rises from
  // 100 to 200, so the CPU figure goes down from 10 to 5 with it; the maximum is not taken field
  // by field.
  VexFiguresByUser known = {{"u", {10, 100, "-", 0}}};
  merge_vexmon_output(known, "H\nu 5 50 0 -\n");
  EXPECT_EQ(known.at("u"), (UserVexFigures{10, 100, "-", 0})) << "lower figures leave the entry";
  merge_vexmon_output(known, "H\nu 5 200 0 read/9\n");
  EXPECT_EQ(known.at("u"), (UserVexFigures{5, 200, "read", 9})) << "a greater figure replaces all four";
  merge_vexmon_output(known, "H\nu 1 1 0 cpu/11\n");
  EXPECT_EQ(known.at("u"), (UserVexFigures{5, 200, "read", 9})) << "a restricted entry keeps its restriction";

  // A restriction reported without usage is not lost.
  VexFiguresByUser restricted;
  // The second line has the same figures and no restriction, so it is not greater and cannot clear
  // the one stored by the first.
  merge_vexmon_output(restricted, "H\nnew 0 0 0 cpu/100\nnew 0 0 0 -\n");
  EXPECT_EQ(restricted.at("new"), (UserVexFigures{0, 0, "cpu", 100}));
  // Later lines compare with what the earlier ones left.
  merge_vexmon_output(restricted, "H\nnew 2 0 0 -\nnew 1 1 0 write/3\n");
  EXPECT_EQ(restricted.at("new"), (UserVexFigures{1, 1, "write", 3}));
}

TEST(VexmonSnapshot, ReadsTheFileStrictly) {
  struct Case {
    const char* name;
    std::string text;
    VexFiguresByUser expected;
  };
  // One bad value empties the whole result, even where another user's entry is valid. Absent
  // fields take 0 and "-", and unknown keys are skipped whatever they hold. A repeated user name
  // is allowed and the later object replaces the earlier one entirely, so io 7 does not survive
  // beside io 2; a repeated field within a user, or a repeated dbvex_data, is refused.
  const std::vector<Case> cases = {
      {"empty object", "{}", {}},
      {"empty data", R"({"dbvex_data":{}})", {}},
      {"integer cpu alone", R"({"dbvex_data":{"a":{"cpu":5}}})", {{"a", {5, 0, "-", 0}}}},
      {"every key, others skipped",
       R"( {"x":[1,{}],"dbvex_data":{"a":{"cpu":1.5,"io":2048,"cause_of_restrict":"cpu","time_of_restrict":-9,"y":null}}} )",
       {{"a", {1.5, 2048, "cpu", -9}}}},
      {"later name wins", R"({"dbvex_data":{"a":{"cpu":1,"io":7},"a":{"io":2}}})", {{"a", {0, 2, "-", 0}}}},
      {"time with a fraction", R"({"dbvex_data":{"a":{"cpu":1},"b":{"time_of_restrict":1.5}}})", {}},
      {"null cpu", R"({"dbvex_data":{"a":{"cpu":1},"b":{"cpu":null}}})", {}},
      {"text time", R"({"dbvex_data":{"a":{"time_of_restrict":"1"}}})", {}},
      {"duplicate field", R"({"dbvex_data":{"a":{"cpu":1,"cpu":2}}})", {}},
      {"duplicate data", R"({"dbvex_data":{},"dbvex_data":{}})", {}},
      {"second object", R"({"dbvex_data":{"a":{}}} {})", {}},
      {"empty text", "", {}},
      {"data not an object", R"({"dbvex_data":[]})", {}},
      {"daemon's integer document",
       R"({"dbvex_data":{"alice":{"cause_of_restrict":"cpu","cpu":12,"io":2107392,"time_of_restrict":1700000000}}})",
       {{"alice", {12, 2107392, "cpu", 1700000000}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_vexmon_data(c.text), c.expected) << c.name;

  testing::SimulatedRoot root;
  // The path is looked up under the simulated root, so this host's own snapshot plays no part.
  EXPECT_TRUE(read_vexmon_data().empty()) << "no file";
  // The byte 0xff cannot occur in UTF-8 text; the braces after it would be a valid document by
  // themselves.
  root.write(paths::kVexmonFile, "\xff{}");
  EXPECT_TRUE(read_vexmon_data().empty()) << "not UTF-8";
  root.write(paths::kVexmonFile, R"({"dbvex_data":{"a":{"cpu":5}}})");
  EXPECT_EQ(read_vexmon_data(), (VexFiguresByUser{{"a", {5, 0, "-", 0}}}));
}

// Finds the test tools below the build folder named by the environment, or below the current
// folder if the variable is not set.
std::string testing_dir() {
  const char* build = std::getenv("TESSORIM_BUILD_DIR");
  return (std::filesystem::path(build ? build : ".") / "testing").string();
}

// Creates missing parents and drops the old content. The stream closes with the statement, so a
// tool started next sees the full text.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(VexmonTool, RunsTheStandIn) {
  testing::SimulatedRoot root;
  // Starts with an entry, so that a map left alone can be told from one that was cleared.
  VexFiguresByUser m = {{"kept", {1, 2, "-", 0}}};
  run_vexmon(m);
  EXPECT_EQ(m, (VexFiguresByUser{{"kept", {1, 2, "-", 0}}})) << "no tool: unchanged";

  // The installer places the tool inside the simulated root, where run_vexmon looks for it. The
  // steps below depend on it, hence the hard stop on failure.
  ASSERT_EQ(testing::run_program({testing_dir() + "/vexmon/install-vexmon", root.path().string()}).exit_code, 0);
  const std::filesystem::path fixtures = root.path() / "var/lib/fakevexmon";
  // These lines have no header, yet bob is merged below although the reader skips the first line,
  // so the tool prints a header of its own. The zeros for "kept" are not greater than 1 and 2 and
  // leave its entry alone.
  write_text(fixtures / "users", "bob 0/12.5 1.5K 2M cpu/1700000000\nkept 0 0 0 -\n");
  run_vexmon(m);
  EXPECT_EQ(m.at("bob"), (UserVexFigures{12.5, 2098688, "cpu", 1700000000}));
  EXPECT_EQ(m.at("kept"), (UserVexFigures{1, 2, "-", 0}));
  // The tool logs the arguments it is run with, which shows that it was asked for its list with -c
  // and nothing else.
  std::ifstream calls(fixtures / "calls.log");
  std::string line;
  std::getline(calls, line);
  EXPECT_EQ(line, "-c");

  for (const char* mode : {"fail", "socket-error"}) {
    write_text(fixtures / "mode", mode);
    VexFiguresByUser before = {{"x", {3, 4, "read", 5}}};
    // The copy is compared after the run: a failing tool must not leave part of its output in the
    // map.
    VexFiguresByUser after = before;
    run_vexmon(after);
    EXPECT_EQ(after, before) << mode;
  }
  // A tool that never answers is cut off at the time-out (a short one
  // here); the map stays as it was.
  write_text(fixtures / "mode", "hang");
  VexFiguresByUser hung = {{"x", {3, 4, "read", 5}}};
  // The runner is named here only because the time-out in seconds comes after it in the argument
  // list.
  run_vexmon(hung, real_helper_runner(), 1);
  EXPECT_EQ(hung, (VexFiguresByUser{{"x", {3, 4, "read", 5}}}));
}

TEST(VexmonTool, RunsUnderTheTimeOuts) {
  // The fake runner answers by argument and records each call without starting a process, which
  // makes the program path and the time-out visible to the test.
  testing::FakeHelperRunner runner;
  runner.reply("-c", "H\na 1 1 1 -\n");
  runner.reply("vexator-mode", "\"all\"\n");
  VexFiguresByUser m;
  run_vexmon(m, runner);
  EXPECT_EQ(vex_mode("/helper", runner), "all");
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The configured path has to be resolved through host_path before the run, or the tool would be
  // sought outside the simulated or real root in use.
  EXPECT_EQ(calls[0].program, paths::host_path(paths::kVexmon).string());
  EXPECT_EQ(calls[0].timeout_secs, 10u);
  EXPECT_EQ(calls[1].program, "/helper");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"vexator-mode"}));
  EXPECT_EQ(calls[1].timeout_secs, 15u);

  // A time-out reaches the callers as a failed run. The figures keep their last state, while the
  // mode has no earlier value to keep and becomes "none".
  testing::FakeHelperRunner timed_out;
  timed_out.fail("-c", "/usr/sbin/vexmon timed out after 10s");
  timed_out.fail("vexator-mode", "/helper timed out after 15s");
  VexFiguresByUser kept = {{"a", {1, 1, "-", 0}}};
  run_vexmon(kept, timed_out);
  EXPECT_EQ(kept, (VexFiguresByUser{{"a", {1, 1, "-", 0}}}));
  EXPECT_EQ(vex_mode("/helper", timed_out), "none");
}

TEST(VexMode, OnTheFakeHelper) {
  testing::SimulatedRoot root;
  ASSERT_EQ(testing::run_program({testing_dir() + "/helpers/install-fake-helpers", root.path().string()}).exit_code, 0);
  const std::string helper = paths::host_path(paths::kVexHelper).string();
  const std::filesystem::path vex = root.path() / "var/lib/fakehelpers/vex";
  struct Case {
    const char* name;
    const char* reply;  // nullptr: no fixture, the helper fails
    const char* mode;   // the helper's failure modes, or nullptr
    std::string expected;
  };
  // A reply that is exactly one JSON text is decoded, escapes included. Anything else is handed on
  // with the blanks around it removed, so two texts keep their quotes and 5 stays "5". An empty
  // reply gives an empty mode; "none" is kept for a helper that fails.
  const std::vector<Case> cases = {
      {"quoted text", "\"all\"\n", nullptr, "all"},
      {"escaped text", " \"a\\u00e9\\\"b\" \n", nullptr, "a\u00e9\"b"},
      {"bare word", "  single\n", nullptr, "single"},
      {"two texts", "\"a\" \"b\"", nullptr, "\"a\" \"b\""},
      {"a number", "5", nullptr, "5"},
      {"nothing", "", nullptr, ""},
      {"failing helper", "\"all\"", R"({"exit": 3})", "none"},
      {"no reply", nullptr, nullptr, "none"},
  };
  for (const Case& c : cases) {
    // Removing the folder clears both the reply and the failure mode of the previous case.
    std::filesystem::remove_all(vex);
    std::filesystem::create_directories(vex);
    if (c.reply) write_text(vex / "vexator-mode.json", c.reply);
    if (c.mode) write_text(vex / "vexator-mode.mode", c.mode);
    EXPECT_EQ(vex_mode(helper), c.expected) << c.name;
  }
  // A program that cannot be started ends the same way as one that fails.
  EXPECT_EQ(vex_mode((root.path() / "missing-helper").string()), "none");
}

}  // namespace
}  // namespace tessorim::vexmon

namespace tessorim {
namespace {

// The vexator state the top viewer reports, on the control tool's stand-in.
TEST(TopVexctlStatus, OnTheStandIn) {
  testing::SimulatedRoot root;
  // The root check is handed in as a function, so both of its answers can be tried without
  // changing the user of the test process.
  const auto as_root = [] { return true; };
  EXPECT_EQ(vexctl_list(as_root), (VexctlStatus{"disabled", {}, {}})) << "no tool";
  const cli::Caller host_root{0, true};
  EXPECT_EQ(cli::vexctl_list(host_root), (VexctlStatus{"disabled", {}, {}})) << "no tool, the tools' form";

  const char* build = std::getenv("TESSORIM_BUILD_DIR");
  const std::string install = (std::filesystem::path(build ? build : ".") / "testing/vexmon/install-vexmon").string();
  ASSERT_EQ(testing::run_program({install, root.path().string()}).exit_code, 0);
  const std::filesystem::path fixtures = root.path() / "var/lib/fakevexctl";
  // Rewrites the one word that selects how the control tool behaves on its next run.
  auto mode = [&](const char* m) {
    std::filesystem::create_directories(fixtures);
    std::ofstream(fixtures / "mode", std::ios::trunc) << m;
  };
  using Context = std::map<std::string, std::string>;
  mode("ok");
  EXPECT_EQ(vexctl_list(as_root), (VexctlStatus{"enabled", {}, {}}));
  mode("socket");
  // The placeholders stay in the message and their values travel beside it, so the two must be
  // compared separately and not as one finished sentence.
  const VexctlStatus socket{"error",
                            "%(util)s is disabled in the system. Please, run \"%(command)s\" to start the service",
                            Context{{"command", "service db_vexator restart"}, {"util", "MySQL vexator"}}};
  EXPECT_EQ(vexctl_list(as_root), socket);
  // The tools ask the control tool for host root only: anyone else, root
  // of another namespace too, is told "enabled" without a run.
  EXPECT_EQ(cli::vexctl_list(host_root), socket);
  EXPECT_EQ(cli::vexctl_list(cli::Caller{1001, true}), (VexctlStatus{"enabled", {}, {}}));
  EXPECT_EQ(cli::vexctl_list(cli::Caller{0, false}), (VexctlStatus{"enabled", {}, {}}));
  mode("stderr");
  // What the tool wrote to standard error turns up as the value of "output", without its line end.
  EXPECT_EQ(vexctl_list(as_root),
            (VexctlStatus{"error", "vexctl error: %(output)s", Context{{"output", "vexctl: list is slow"}}}));

  // An ordinary caller gets "enabled" without the tool being run, even
  // where it would fail.
  mode("socket");
  // The runs above have filled this log. Once it is gone, its absence after the next call proves
  // that the tool was not started.
  std::filesystem::remove(fixtures / "calls.log");
  EXPECT_EQ(vexctl_list([] { return false; }), (VexctlStatus{"enabled", {}, {}}));
  EXPECT_FALSE(std::filesystem::exists(fixtures / "calls.log"));
}

}  // namespace
}  // namespace tessorim
