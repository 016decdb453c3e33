// The notifier's state files: decoding with its silent defaults, the exact
// bytes written, and replacement that leaves the previous file whole when
// a write fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "plugins/notifier/state_files.hpp"
#include "tests/plugins/realtime_fixture.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Each fixture test gets its own scratch folder, where SetUp creates var/zel and points paths at
// the two state files without writing either. Tests put raw bytes there with write_file, pass
// paths to load_notification_timestamps or save_notification_timestamps, and compare the decoded
// state, the log records or the bytes on disk. The decoder table and the fixed-path test need no
// folder, so they use plain TEST.
class NotifierStateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "var/zel");
    paths = {dir / "var/zel/statsnotifier_last.ts", dir / "var/zel/statsnotifier_timestamps.json"};
  }
  ScratchDir dir;
  NotifierStatePaths paths;
};

// With neither file present, -1.0 stands in for the admin time and both maps are empty. The empty
// log is part of the rule: missing files are an ordinary start, not something to warn about.
TEST_F(NotifierStateFiles, NeitherFileGivesTheDefaults) {
  LogCapture log;
  const NotificationState state = load_notification_timestamps(paths);
  EXPECT_EQ(state.admin_last_sent, -1.0);
  EXPECT_EQ(state.stored, StoredTimestamps{});
  EXPECT_TRUE(log.records().empty());
}

// Only last_ts is written, so the JSON file stays absent throughout. Blanks around the number are
// accepted, and a text that is not wholly a number gives -1.0: "12\xFF" does not yield its leading
// 12.
TEST_F(NotifierStateFiles, AdminTimeText) {
  struct Case {
    std::string text;
    double admin;
  };
  const Case cases[] = {
      {" 1734451200.5\n", 1734451200.5},
      {"1734451200", 1734451200.0},
      {"not a number", -1.0},
      {"", -1.0},
      {"12\xFF", -1.0},
  };
  for (const Case& c : cases) {
    write_file(paths.last_ts, c.text);
    EXPECT_EQ(load_notification_timestamps(paths).admin_last_sent, c.admin) << c.text;
  }
}

// The decoder separates a refused text (nullopt) from an accepted one with nothing in it (empty
// StoredTimestamps). A bad key costs only its own entry: with "1001" and "abc", 1001 stays. A bad
// value, such as null or a quoted number, refuses the whole text.
TEST(StoredTimestampsDecode, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<StoredTimestamps> expected;
  };
  // In the expected values the first map is users and the second resellers, whatever order the
  // text has; the array form relies on that same order. 9223372036854775808 is one more than the
  // largest int64_t, so its entry is dropped rather than wrapped or clamped.
  const Case cases[] = {
      {"non-numeric key dropped", R"({"users":{"1001":1734451200.5,"abc":1},"resellers":{}})",
       StoredTimestamps{{{1001, 1734451200.5}}, {}}},
      {"signed keys, integer values", R"({"resellers":{"-3":7,"+5":8}, "users":{"0":1e3}})",
       StoredTimestamps{{{0, 1000.0}}, {{-3, 7.0}, {5, 8.0}}}},
      {"key beyond 64 bits dropped", R"({"users":{"9223372036854775808":1},"resellers":{}})", StoredTimestamps{}},
      {"other members ignored", R"({"x":null,"users":{},"resellers":{},"y":[1]})", StoredTimestamps{}},
      {"pretty with blanks after", "{\n  \"users\": {\n    \"1\": 2.0\n  },\n  \"resellers\": {}\n}\n\n",
       StoredTimestamps{{{1, 2.0}}, {}}},
      {"array of two", R"([{"1001":1734451200.0},{"7":1734447600}])",
       StoredTimestamps{{{1001, 1734451200.0}}, {{7, 1734447600.0}}}},
      {"only users", R"({"users":{"1001":1.0}})", std::nullopt},
      {"trailing comma", R"({"users":{"1001":1.0},"resellers":{},})", std::nullopt},
      {"null value", R"({"users":{"1001":null},"resellers":{}})", std::nullopt},
      {"null map", R"({"users":null,"resellers":{}})", std::nullopt},
      {"string value", R"({"users":{"1001":"1.0"},"resellers":{}})", std::nullopt},
      {"repeated users", R"({"users":{},"resellers":{},"users":{"1":1}})", std::nullopt},
      {"repeated resellers", R"({"users":{},"resellers":{},"resellers":{}})", std::nullopt},
      {"array of one", R"([{}])", std::nullopt},
      {"array of three", R"([{},{},{}])", std::nullopt},
      {"array with a list", R"([{},[]])", std::nullopt},
      {"trailing text", R"({"users":{},"resellers":{}} x)", std::nullopt},
      {"not an object", "42", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_stored_timestamps(c.text), c.expected) << c.name;
  }
}

TEST_F(NotifierStateFiles, UnreadableJsonLeavesBothMapsEmpty) {
  // The byte 0xFF cannot occur in UTF-8, so the text is refused as a whole and the well-formed
  // user entry "1" is lost with it. The admin time lives in the other file and still loads as 5.
  write_file(paths.timestamps, "{\"users\":{\"1\":1.0},\"resellers\":{\"\xFF\":2.0}}");
  write_file(paths.last_ts, "5");
  const NotificationState state = load_notification_timestamps(paths);
  EXPECT_EQ(state.stored, StoredTimestamps{});
  EXPECT_EQ(state.admin_last_sent, 5.0);
}

TEST_F(NotifierStateFiles, SaveWritesTheExactBytesOverAPrettyFile) {
  write_file(paths.timestamps, "{\n  \"users\": {\n    \"1001\": 1734451200.5\n  },\n  \"resellers\": {}\n}\n");
  write_file(paths.last_ts, "  1734451200.0\n");
  // Loading first and saving the same values shows that the layout of the old file does not
  // survive: the blanks and line breaks go, the values stay.
  const NotificationState state = load_notification_timestamps(paths);
  save_notification_timestamps(state.stored.users, state.stored.resellers, state.admin_last_sent, paths);
  EXPECT_EQ(read_file(paths.timestamps), R"({"users":{"1001":1734451200.5},"resellers":{}})");
  // A whole admin time is written without a fraction, while the same value inside the JSON keeps
  // its ".0", as the second save below shows. Neither file ends in a newline.
  EXPECT_EQ(read_file(paths.last_ts), "1734451200");
  EXPECT_FALSE(std::filesystem::exists(paths.timestamps.string() + ".tmp"));

  // JSON has no number for infinity, so it is written as null. Keys come out in numeric order,
  // which puts -2 before 1001 although it is passed second.
  save_notification_timestamps({{1001, 1734451200.0}, {-2, std::numeric_limits<double>::infinity()}},
                               {{1000, 1734447600.0}}, 1734451200.123456, paths);
  EXPECT_EQ(read_file(paths.timestamps),
            R"({"users":{"-2":null,"1001":1734451200.0},"resellers":{"1000":1734447600.0}})");
  EXPECT_EQ(read_file(paths.last_ts), "1734451200.123456");
  EXPECT_EQ(load_notification_timestamps(paths).admin_last_sent, 1734451200.123456);
}

TEST_F(NotifierStateFiles, FilesAreCreatedWithMode0644) {
  // With the mask cleared, the mode on disk is the one the save asked for. Under a common mask of
  // 022, a request for 0666 would also end as 0644 and go unnoticed. The mask belongs to the whole
  // process, so it is put back before the first ASSERT can leave the test.
  const mode_t old = ::umask(0);
  save_notification_timestamps({}, {}, -1.0, paths);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(paths.last_ts.c_str(), &st), 0);
  // The mask 07777 removes the file-type bits from st_mode and keeps the permission, setuid,
  // setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(paths.timestamps.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(paths.last_ts), "-1");
  EXPECT_EQ(read_file(paths.timestamps), R"({"users":{},"resellers":{}})");
}

TEST_F(NotifierStateFiles, MissingFolderLogsBothWarningsAndReturns) {
  // SetUp made this folder, so it has to be removed again for both writes to fail.
  std::filesystem::remove_all(dir / "var/zel");
  LogCapture log;
  save_notification_timestamps({{1, 2.0}}, {}, 3.0, paths);
  const auto records = log.records();
  // Two records mean that the failed admin write did not stop the attempt on the JSON file. This
  // is an ASSERT because the lines below index into records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].target, "tessorim_plugins::notifiers");
  EXPECT_EQ(records[0].message, "Unable to save admin timestamp to file");
  EXPECT_EQ(LogCapture::field(records[0], "error"), "No such file or directory (os error 2)");
  EXPECT_EQ(records[1].message, "Unable to save reseller timestamps to file");
  EXPECT_EQ(LogCapture::field(records[1], "error"), "No such file or directory (os error 2)");
  // A save reports the missing folder and does not create it.
  EXPECT_FALSE(std::filesystem::exists(dir / "var/zel"));
}

// A child whose file-size limit stops both writes part-way: the files it
// meant to replace keep their previous bytes, and the next save works.
TEST_F(NotifierStateFiles, SaveFailingMidWriteLeavesThePreviousFiles) {
  const std::string previous_json = R"({"users":{"1001":1734451200.5},"resellers":{"7":1.0}})";
  const std::string previous_ts = "1734451200.5";
  write_file(paths.timestamps, previous_json);
  write_file(paths.last_ts, previous_ts);
  NotifyTimes many;
  // A hundred entries take the JSON far past the limit of 8; the admin text "1734451300.25", at 13
  // bytes, exceeds it too.
  for (int64_t uid = 1000; uid < 1100; ++uid) many[uid] = 1734451300.25;

  // The limit applies to the child alone, so this process can still write files of normal size
  // afterwards. The expected 0 is the lambda's own return value: the save has to come back
  // normally even though its writes fail.
  ASSERT_EQ(testing::run_with_file_size_limit(8, [&] {
              save_notification_timestamps(many, many, 1734451300.25, paths);
              return 0;
            }),
            0);
  EXPECT_EQ(read_file(paths.timestamps), previous_json);
  EXPECT_EQ(read_file(paths.last_ts), previous_ts);

  save_notification_timestamps(many, {}, 1734451300.25, paths);
  EXPECT_EQ(load_notification_timestamps(paths).stored.users, many);
  EXPECT_EQ(read_file(paths.last_ts), "1734451300.25");
}

TEST(NotifierStatePaths, FixedPathsUnderTheSimulatedRoot) {
  const char* old = std::getenv("TESSORIM_ROOT");
  // The value is copied before setenv runs, because changing the environment may invalidate the
  // pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TESSORIM_ROOT", "/sim", 1);
  const NotifierStatePaths p = notifier_state_paths();
  // The pointer, not the copy, decides how to restore: an unset variable and an empty one both
  // leave saved empty, and only the unset one must be removed again.
  if (old) {
    ::setenv("TESSORIM_ROOT", saved.c_str(), 1);
  } else {
    ::unsetenv("TESSORIM_ROOT");
  }
  EXPECT_EQ(p.last_ts, "/sim/var/zel/statsnotifier_last.ts");
  EXPECT_EQ(p.timestamps, "/sim/var/zel/statsnotifier_timestamps.json");
}

}  // namespace
}  // namespace tessorim
