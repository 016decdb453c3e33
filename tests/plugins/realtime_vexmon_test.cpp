// The vexator top saver: vexmon's output, the request marker and
// /var/zel/kolvarenix_vexmon.json, with the stand-in vexmon.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "plugins/realtime/mysql_top_file_saver.hpp"
#include "tests/plugins/realtime_fixture.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::write_file;

constexpr const char* kExecFailed = "MySQLTopFileSaver: vexmon execution failed";
// Usage comes from the first number of each slash group. 12/30/1 gives cpu 12, and read plus write
// give io: 10K is 10240, 2M is 2097152, together 2107392. The last field holds the cause and the
// time of the restriction.
constexpr const char* kAliceLine = "alice 12/30/1 10K/0/0 2M/0/0 cpu/1700000000\n";
constexpr const char* kAliceDoc =
    "{\"dbvex_data\":{\"alice\":{\"cause_of_restrict\":\"cpu\",\"cpu\":12,\"io\":2107392,\"time_of_restrict\":"
    "1700000000}}}";

TEST(VexmonAmount, PlainSuffixedAndInvalid) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // Suffixes work in either case and multiply by powers of 1024. An unknown suffix, or one without
  // a number before it, makes the whole amount 0 and not an error. In the last case (2^63-1) x
  // 1024 is reduced modulo 2^64, which leaves -1024.
  const Case cases[] = {
      {"", 0},          {"123", 123},          {"-5", -5},       {"+7", 7},
      {"10K", 10240},   {"2M", 2097152},       {"1g", 1073741824}, {"3G", 3221225472},
      {"-3k", -3072},   {"7Q", 0},             {"abcK", 0},      {"K", 0},
      {"8m", 8388608},  {"9223372036854775807K", -1024},  // wraps
  };
  for (const Case& c : cases) EXPECT_EQ(parse_vexmon_amount(c.text), c.value) << c.text;
}

// At most one line end is removed, either \n or \r\n. A second \n stays, and so does a \r with no
// \n after it.
TEST(VexmonOutput, TrimLineEnd) {
  EXPECT_EQ(trim_line_end("a\r\n"), "a");
  EXPECT_EQ(trim_line_end("a\n"), "a");
  EXPECT_EQ(trim_line_end("a\n\n"), "a\n");
  EXPECT_EQ(trim_line_end("a\r"), "a\r");
  EXPECT_EQ(trim_line_end(""), "");
}

TEST(VexmonOutput, FieldsRestrictionsAndRepeatedUsers) {
  // The first line is dropped as a header whatever it says. For dave, x and 7Q count as 0 and -3k
  // as -3072, the io_ prefix goes from the cause, and fields beyond the fifth are ignored. For
  // erin, an unknown cause becomes "unknown" and a time that is no number becomes 0.
  VexmonData users = parse_vexmon_output(
      "USER CPU READ WRITE RESTRICT\r\n"
      "alice 12/30/1 10K/0/0 2M/0/0 cpu/1700000000\r\n"
      "bob 5 100 200 -\n"
      "carol 5 100 200\n"  // four fields: ignored
      "dave x/1 7Q -3k io_read extra fields\n"
      "erin +3 1 1 x/y\n"
      "frank 1 0 0 write/99\n"
      "bob 6 1 1 -\n");
  ASSERT_EQ(users.size(), 5u);
  EXPECT_EQ(users.at("alice"), (DbVexStats{"cpu", 12, 2107392, 1700000000}));
  EXPECT_EQ(users.at("bob"), (DbVexStats{"-", 6, 2, 0}));  // the later line wins
  EXPECT_EQ(users.at("dave"), (DbVexStats{"read", 0, -3072, 0}));
  EXPECT_EQ(users.at("erin"), (DbVexStats{"unknown", 3, 2, 0}));
  EXPECT_EQ(users.at("frank"), (DbVexStats{"write", 1, 0, 99}));
  EXPECT_FALSE(users.count("carol"));

  EXPECT_TRUE(parse_vexmon_output("alice 1 2 3 cpu/1\n").empty());  // only a header
  EXPECT_EQ(vexmon_document({}), "{\"dbvex_data\":{}}");
  // The "H" line stands in for the header; without it alice would be skipped as the first line.
  EXPECT_EQ(vexmon_document(parse_vexmon_output(std::string("H\n") + kAliceLine)), kAliceDoc);
  // Names are escaped and sorted by byte.
  EXPECT_EQ(vexmon_document({{"b\"", {}}, {"a", {}}}),
            "{\"dbvex_data\":{\"a\":{\"cause_of_restrict\":\"-\",\"cpu\":0,\"io\":0,\"time_of_restrict\":0},"
            "\"b\\\"\":{\"cause_of_restrict\":\"-\",\"cpu\":0,\"io\":0,\"time_of_restrict\":0}}}");
}

// A simulated root with the stand-in vexmon installed.
class VexmonTest : public ::testing::Test {
 protected:
  // Needs the build directory in TESSORIM_BUILD_DIR, or the current directory if that is not set.
  // A failed assertion here makes the framework skip the test body. var/zel is created by hand
  // because both the output file and the marker go there.
  void SetUp() override {
    const char* build = std::getenv("TESSORIM_BUILD_DIR");
    const auto install = std::filesystem::path(build ? build : ".") / "testing/vexmon/install-vexmon";
    auto r = ProcessHelperRunner().run(install.string(), {root_.path().string()}, 10);
    ASSERT_TRUE(r.ok() && r.value().status.success()) << "install-vexmon failed";
    std::filesystem::create_directories(root_ / "var/zel");
    paths_ = {root_ / "usr/sbin/vexmon", root_ / "var/zel/kolvarenix_vexmon.json", root_ / "var/zel/vexator.ts"};
  }
  void users(const std::string& lines) const { write_file(root_ / "var/lib/fakevexmon/users", lines); }
  void mode(const std::string& m) const { write_file(root_ / "var/lib/fakevexmon/mode", m); }
  // Sets the marker's modification time to `unix` seconds.
  void touch_at(int64_t unix) const {
    // Sets access and modification time alike. utimensat fails if the marker does not exist, so a
    // saver must have created it, or the test must have written it. ASSERT_EQ leaves this helper,
    // not the calling test.
    struct timespec times[2] = {{unix, 0}, {unix, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, paths_.touch.c_str(), times, 0), 0);
  }
  std::optional<std::string> output() const { return read_file(paths_.output); }

  testing::ScratchDir root_;
  VexmonPaths paths_;
  // The saver's idea of now stays at this second, so the marker's age is exact: a marker touched
  // at 1699999970 is 30 seconds old.
  testing::FakeClock clock_{1700000000};
  ProcessHelperRunner runner_;
};

TEST_F(VexmonTest, FreshMarkerRunsTheToolAndWritesTheFile) {
  users(kAliceLine);
  MySQLTopFileSaver saver(paths_, runner_, clock_);
  // The constructor has already created the marker here, which is why touch_at can follow without
  // writing the file first.
  ASSERT_TRUE(saver.vexmon_present());
  struct stat st {};
  ASSERT_EQ(::stat(paths_.touch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ZelData data;
  touch_at(1700000000 - 30);
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_EQ(output(), kAliceDoc);
  EXPECT_FALSE(std::filesystem::exists(paths_.output.string() + ".tmp"));
  // A single "-c" line means that the tool ran once, with that one argument.
  EXPECT_EQ(*read_file(root_ / "var/lib/fakevexmon/calls.log"), "-c\n");
}

TEST_F(VexmonTest, StaleOrFutureMarkerRunsNothing) {
  users(kAliceLine);
  MySQLTopFileSaver saver(paths_, runner_, clock_);
  ZelData data;
  write_file(paths_.output, "old");
  // 61 seconds is one past the limit, and a marker one second in the future does not count as
  // fresh either.
  for (int64_t offset : {-61, 1}) {
    touch_at(1700000000 + offset);
    ASSERT_TRUE(saver.execute(data).ok());
    EXPECT_EQ(output(), "old") << offset;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "var/lib/fakevexmon/calls.log"));
  // 60 whole seconds still count as fresh.
  touch_at(1700000000 - 60);
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_EQ(output(), kAliceDoc);
}

TEST_F(VexmonTest, FailingToolsGiveAnEmptyDocument) {
  // The last argument is the time-out in seconds, kept at 1 so that the hanging case ends quickly.
  MySQLTopFileSaver saver(paths_, runner_, clock_, 1);
  ZelData data;
  touch_at(1700000000);
  {
    mode("socket-error");
    LogCapture cap;
    ASSERT_TRUE(saver.execute(data).ok());
    // This failure still gives an empty document but is not logged as an execution error, in
    // contrast to the next mode.
    EXPECT_FALSE(cap.contains(kExecFailed));
    EXPECT_EQ(output(), "{\"dbvex_data\":{}}");
  }
  {
    // With a user present, an empty document can come from the failed run alone and not from an
    // empty list.
    users(kAliceLine);
    mode("fail");
    LogCapture cap;
    ASSERT_TRUE(saver.execute(data).ok());
    auto failed = cap.find(kExecFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, LogLevel::Error);
    EXPECT_EQ(LogCapture::field(*failed, "exit_code"), "2");
    // The field is logged as a quoted string with the newline escaped, so the expected text holds
    // a backslash and an n.
    EXPECT_EQ(LogCapture::field(*failed, "stderr"), "\"vexmon: internal error\\n\"");
    EXPECT_EQ(output(), "{\"dbvex_data\":{}}");
  }
  {
    // A hanging tool is killed at the time-out instead of stalling the tick.
    mode("hang");
    // The previous step already left an empty document, so "old" is put here to show that the file
    // is rewritten after the time-out.
    write_file(paths_.output, "old");
    LogCapture cap;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(saver.execute(data).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    auto failed = cap.find(kExecFailed);
    ASSERT_TRUE(failed);
    EXPECT_NE(LogCapture::field(*failed, "error").find("timed out after 1s"), std::string::npos);
    EXPECT_EQ(output(), "{\"dbvex_data\":{}}");
  }
}

TEST_F(VexmonTest, ToolThatCannotStartIsLoggedWithItsOsError) {
  MySQLTopFileSaver saver(paths_, runner_, clock_);
  // The execute bit goes after the saver was built, so the tool was found present and the failure
  // comes at the start of the run. 13 is EACCES on Linux.
  std::filesystem::permissions(paths_.vexmon, std::filesystem::perms::owner_read);
  touch_at(1700000000);
  ZelData data;
  LogCapture cap;
  ASSERT_TRUE(saver.execute(data).ok());
  auto failed = cap.find(kExecFailed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(LogCapture::field(*failed, "os_error"), "13");
  EXPECT_EQ(output(), "{\"dbvex_data\":{}}");
}

TEST_F(VexmonTest, AbsentToolSwitchesThePluginOffAndTheMarkerGoesWithIt) {
  std::filesystem::remove(paths_.vexmon);
  {
    MySQLTopFileSaver saver(paths_, runner_, clock_);
    EXPECT_FALSE(saver.vexmon_present());
    EXPECT_FALSE(std::filesystem::exists(paths_.touch));
    // A fresh marker is planted by hand, so that the absent tool is the one thing left to stop the
    // run.
    write_file(paths_.touch, "");
    touch_at(1700000000);
    ZelData data;
    ASSERT_TRUE(saver.execute(data).ok());
    EXPECT_FALSE(output());
  }
  // Destruction removes the marker also when the tool was absent.
  EXPECT_FALSE(std::filesystem::exists(paths_.touch));
}

TEST_F(VexmonTest, MarkerLinkIsNotFollowed) {
  const auto victim = root_ / "victim";
  write_file(victim, "x");
  std::filesystem::permissions(victim, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The link must be in place before the saver is built, as the constructor creates the marker.
  // The victim's mode of 0600 would turn into 0644 if the link were followed.
  std::filesystem::create_symlink(victim, paths_.touch);
  LogCapture cap;
  MySQLTopFileSaver saver(paths_, runner_, clock_);
  EXPECT_TRUE(cap.contains("MySQLTopFileSaver: can't create touch file"));
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace tessorim
