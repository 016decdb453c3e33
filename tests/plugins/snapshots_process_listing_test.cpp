// The process lister's table and runs of the zelps stand-in: the parse
// rules, the output cap, a failing and a hanging lister, and the back-off
// that keeps a hanging lister from being started on every pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "plugins/snapshots/process_listing.hpp"
#include "tests/plugins/helpers_fake_runner.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;

constexpr const char* kHeader = "ID EP PNO PID TNO TID CPU MEM COM\n";
constexpr const char* kContainer = "1001 2 3 500 1 500 0.5 1024 php -f a.php\n";

using Owned = std::map<std::string, std::string>;

// The columns as strings of their own, to compare with a table of them.
Owned owned(const ListedColumns& columns) {
  Owned out;
  for (const auto& [name, value] : columns) out.emplace(name, value);
  return out;
}

TEST(ParseZelpsOutput, ExampleTable) {
  const auto listing = parse_zelps_output(std::string(kHeader) + kContainer + "   501 501 0.1 512 php   worker\n");
  ASSERT_EQ(listing.size(), 1u);
  const ListedContainer& c = listing.at(1001);
  EXPECT_EQ(owned(c.columns), (Owned{{"EP", "2"}, {"PNO", "3"}, {"PID", "500"}, {"TNO", "1"}, {"CPU", "0.5"},
                                     {"MEM", "1024"}, {"CMD", "php -f a.php"}}));
  EXPECT_EQ(owned(c.threads.at(500)), (Owned{{"PID", "500"}, {"CPU", "0.5"}, {"MEM", "1024"}, {"CMD", "php -f a.php"}}));
  EXPECT_EQ(owned(c.threads.at(501)), (Owned{{"TID", "501"}, {"CPU", "0.1"}, {"MEM", "512"}, {"CMD", "php worker"}}));
}

// Each case: the output text, then the container, TID and column looked
// at, and the value expected there ("<none>": the thread is absent).
TEST(ParseZelpsOutput, EdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t id;
    int64_t tid;
    const char* column;
    const char* expected;
  };
  const std::string h = kHeader, c = kContainer;
  const Case cases[] = {
      // Lower case: same names; the boundary falls back to byte 2, so a
      // process line with a digit in its first two bytes counts as a
      // container line there.
      {"lower-case header", "id ep pno pid tno tid cpu mem com\n" + c + "   501 501 0.1 512 php\n", 1001, 501, "CMD",
       "php"},
      {"lower-case header, boundary at byte 2", "  id ep pno pid tno tid cpu mem com\n" + c + "  9 9 0.1 512 w\n", 1001,
       9, "CMD", "w"},
      {"upper-case header, boundary after ID", "  ID EP PNO PID TNO TID CPU MEM COM\n" + c + "  9 9 0.1 512 w\n", 9, 9,
       "<none>", "<none>"},
      {"--- marker under EP", h + c + "--- 3 600 1 777 0.2 64 sh -c x\n", 1001, 777, "CMD", "sh -c x"},
      {"--- marker not stored", h + c + "--- 3 600 1 777 0.2 64 sh -c x\n", 1001, 777, "EP", "<absent>"},
      {"--- TID not stored", h + c + "--- 3 600 1 777 0.2 64 sh -c x\n", 1001, 777, "TID", "<absent>"},
      {"id above 32 bits", h + c + "4294967296 1 1 9 1 9 0 1 x\n   502 502 0 1 y\n", 1001, 502, "CMD", "y"},
      {"negative id", h + c + "-5 1 1 9 1 9 0 1 x\n   502 502 0 1 y\n", 1001, 502, "CMD", "y"},
      {"escape in command", h + "1001 2 3 500 1 500 0.5 1024 a\x1b[1mb\n", 1001, 500, "CMD", "a\\x1B[1mb"},
      // Long commands are scanned eight bytes at a time: escapes past the
      // first eight, and in the last bytes.
      {"escape deep in a long command", h + "1001 2 3 500 1 500 0.5 1024 php -f /home/a/x\x7fy.php\n", 1001, 500,
       "CMD", "php -f /home/a/x\\x7Fy.php"},
      {"C1 control deep in a long command", h + "1001 2 3 500 1 500 0.5 1024 php -f /home/a/b/\xc2\x9b" "c\n", 1001,
       500, "CMD", "php -f /home/a/b/\\x9Bc"},
      {"escape at the end of a long command", h + "1001 2 3 500 1 500 0.5 1024 php -f /home/a/b.php\x01\n", 1001, 500,
       "CMD", "php -f /home/a/b.php\\x01"},
      {"long command, nothing to escape", h + "1001 2 3 500 1 500 0.5 1024 php -f /home/\xc3\xa9t\xc3\xa9.php\n",
       1001, 500, "CMD", "php -f /home/\xc3\xa9t\xc3\xa9.php"},
      {"escape elsewhere kept", h + "1001 2 3 500 1 500 0.\x1b 1024 a\n", 1001, 500, "CPU", "0.\x1b"},
      {"tabs collapse", h + "1001 2 3 500 1 500 0.5 1024 a\t\t b\n", 1001, 500, "CMD", "a b"},
      {"blank line between", h + c + "  \n\n   501 501 0.1 512 w\n", 1001, 501, "CMD", "w"},
      {"process line before any container", h + "   501 501 0.1 512 w\n" + c, 1001, 501, "<none>", "<none>"},
      {"CRLF line ends", "ID EP PNO PID TNO TID CPU MEM COM\r\n1001 2 3 500 1 500 0.5 1024 x\r\n", 1001, 500, "CMD", "x"},
      {"SPEED read as CPU", "ID EP PNO PID TNO TID SPEED MEM COM\n" + c, 1001, 500, "CPU", "0.5"},
      {"process line without TID", h + c + "   501 x 0.1 512 w\n", 1001, 501, "<none>", "<none>"},
      // TIDs at and past the 64-bit limit, and with a sign.
      {"TID of 19 digits", h + c + "   501 9223372036854775807 0.1 512 w\n", 1001, INT64_MAX, "CMD", "w"},
      {"TID past 64 bits is none", h + c + "   501 18446744073709551617 0.1 512 w\n", 1001, 1, "<none>", "<none>"},
      {"TID with a plus sign", h + c + "   501 +502 0.1 512 w\n", 1001, 502, "TID", "+502"},
      // A name the header gives twice takes the later column's value.
      {"same column twice, later wins", "ID EP PNO PID TNO TID CPU MEM CPU COM\n1001 2 3 500 1 500 0.5 1 0.9 x\n",
       1001, 500, "CPU", "0.9"},
      {"same column twice, process line", "ID EP PNO PID TNO TID CPU MEM CPU COM\n" + c + "   501 501 0.1 2 0.7 w\n",
       1001, 501, "CPU", "0.7"},
      {"TID twice, the later decides", "ID EP PNO PID TNO TID TID CPU MEM COM\n" + c + "   501 x 502 0.1 2 w\n", 1001,
       502, "MEM", "2"},
      {"short line fills the first columns", h + c + "   501 501 0.1\n", 1001, 501, "MEM", "<absent>"},
      {"short line keeps what it has", h + c + "   501 501 0.1\n", 1001, 501, "CPU", "0.1"},
      {"--- marker, short line", h + c + "--- 3 600 1 777\n", 1001, 777, "PID", "<absent>"},
  };
  for (const auto& k : cases) {
    const auto listing = parse_zelps_output(k.text);
    const auto entry = listing.find(k.id);
    const ListedColumns* thread = nullptr;
    if (entry && entry->threads.count(k.tid)) thread = &entry->threads.at(k.tid);
    if (std::string(k.column) == "<none>") {
      EXPECT_EQ(thread, nullptr) << k.name;
      continue;
    }
    ASSERT_NE(thread, nullptr) << k.name;
    auto col = thread->find(k.column);
    EXPECT_EQ(col == thread->end() ? std::string("<absent>") : std::string(col->second), k.expected) << k.name;
  }
}

TEST(ParseZelpsOutput, RepeatedIdReplacesEntryAndEmptyHeaderGivesNothing) {
  const auto listing = parse_zelps_output(std::string(kHeader) + kContainer + "   501 501 0.1 512 w\n" +
                                          "1001 4 4 600 1 600 0.0 1 other\n");
  ASSERT_EQ(listing.at(1001).threads.size(), 1u);
  EXPECT_EQ(listing.at(1001).threads.at(600).at("CMD"), "other");
  EXPECT_EQ(listing.at(1001).columns.at("EP"), "4");
  // Lines belong to the container line before them, and only to it.
  const auto two = parse_zelps_output(std::string(kHeader) + kContainer + "   501 501 0.1 512 a\n" +
                                      "77 1 1 700 1 700 0 1 b\n   701 701 0 1 c\n");
  EXPECT_EQ(two.ids(), (std::vector<uint32_t>{77, 1001}));
  EXPECT_EQ(two.at(1001).threads.size(), 2u);
  EXPECT_EQ(two.at(77).threads.size(), 2u);
  EXPECT_EQ(two.at(77).threads.at(701).at("CMD"), "c");
  EXPECT_FALSE(two.find(5).has_value());
  EXPECT_TRUE(parse_zelps_output("").empty());
  EXPECT_TRUE(parse_zelps_output("   \n1001 2\n").empty());
}

// Columns in whatever order the header gives them, some twice, are kept
// in name order, each once with the later value, and each is found by
// its name.
TEST(ListedColumns, NameOrderAndLaterValueWin) {
  const auto listing = parse_zelps_output(
      "ID MEM COM tid CPU COM ZZ AA\n"
      "7 MEM! CMD! 9 CPU! last ZZ! AA!\n");
  const ListedContainer entry = listing.at(7);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& [name, value] : entry.columns) seen.emplace_back(name, value);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"AA", "AA!"}, {"CMD", "last"}, {"CPU", "CPU!"}, {"MEM", "MEM!"}, {"ZZ", "ZZ!"}}));
  for (const auto& [name, value] : seen) EXPECT_EQ(entry.columns.at(name), value) << name;
  EXPECT_EQ(entry.columns.count("TID"), 0u);
  EXPECT_EQ(entry.columns.count("ZZZ"), 0u);
  EXPECT_THROW((void)entry.columns.at("ID"), std::out_of_range);
}

// Threads come in TID order whatever order their lines come in, and a TID
// listed again takes its later line.
TEST(ListedThreads, TidOrderAndLaterLineWins) {
  const auto listing = parse_zelps_output(std::string(kHeader) + kContainer +
                                          "   505 505 0 1 e\n   501 501 0 1 first\n   -3 -3 0 1 n\n"
                                          "   503 503 0 1 c\n   501 501 0 1 again\n   500 500 0 1 own-again\n");
  const ListedContainer entry = listing.at(1001);
  std::vector<int64_t> tids;
  for (const auto& [tid, columns] : entry.threads) tids.push_back(tid);
  EXPECT_EQ(tids, (std::vector<int64_t>{-3, 500, 501, 503, 505}));
  EXPECT_EQ(entry.threads.at(501).at("CMD"), "again");
  EXPECT_EQ(entry.threads.at(500).at("CMD"), "own-again");
  EXPECT_EQ(entry.threads.at(500).count("PID"), 0u);
  EXPECT_EQ(entry.threads.count(502), 0u);
  EXPECT_THROW((void)entry.threads.at(502), std::out_of_range);
}

// An entry's views stay valid in its copies after the listing and the
// entry it came from are gone, escaped and joined values included.
TEST(ListedContainer, CopiesOutliveTheListing) {
  std::optional<ListedContainer> copy;
  {
    const auto listing = parse_zelps_output(std::string(kHeader) + kContainer + "   501 501 0.1 512 a\x01  b\n");
    const ListedContainer entry = listing.at(1001);
    copy = entry;
  }
  EXPECT_EQ(copy->threads.at(501).at("CMD"), "a\\x01 b");
  EXPECT_EQ(copy->columns.at("CMD"), "php -f a.php");
  EXPECT_EQ(*copy, parse_zelps_output(std::string(kHeader) + kContainer + "   501 501 0.1 512 a\x01 b\n").at(1001));
}

TEST(ProcessesToJson, KeysAreDecimalTids) {
  const auto listing = parse_zelps_output(std::string(kHeader) + "1001 2 3 12 1 12 1 2 b\n   -3 -3 0 1 a\n");
  const auto json = processes_to_json(listing.at(1001).threads);
  EXPECT_EQ(json.at("-3").dump(), R"({"CMD":"a","CPU":"0","MEM":"1","TID":"-3"})");
  EXPECT_EQ(json.at("12").dump(), R"({"CMD":"b","CPU":"1","MEM":"2","PID":"12"})");
  EXPECT_EQ(escape_control_chars("a\x7f\xc2\x9b\xc2\xa0"), "a\\x7F\\x9B\xc2\xa0");
  EXPECT_EQ(normalize_header_token("com"), "CMD");
  EXPECT_EQ(normalize_header_token("stra\xc3\x9f" "e"), "STRASSE");
}

// Runs of the stand-in placed under a simulated root.
class RunZelps : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("tessorim-zelps-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    const std::string installer = std::string(std::getenv("TESSORIM_BUILD_DIR")) + "/testing/zelps/install-zelps";
    ASSERT_EQ(std::system((installer + " " + root_.string()).c_str()), 0);
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TESSORIM_ROOT");
    std::filesystem::remove_all(root_);
  }
  void fixture(const std::string& name, const std::string& text) {
    std::ofstream(root_ / "var/lib/fakezelps" / name) << text;
  }
  std::filesystem::path root_;
};

TEST_F(RunZelps, TableParsedFromTheListersOutput) {
  fixture("output", std::string(kHeader) + kContainer + "   501 501 0.1 512 php worker\n");
  const auto listing = run_zelps();
  ASSERT_EQ(listing.count(1001), 1u);
  EXPECT_EQ(listing.at(1001).threads.at(501).at("CMD"), "php worker");
}

TEST_F(RunZelps, FailingListerGivesEmptyListingAndWarning) {
  fixture("output", std::string(kHeader) + kContainer);
  fixture("mode", "exit1");
  LogCapture log;
  EXPECT_TRUE(run_zelps().empty());
  auto r = log.find("zelps exited with error");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(LogCapture::field(*r, "status"), "exit status: 1");
}

TEST_F(RunZelps, OutputBeyondTheCapIsCutAndParsed) {
  fixture("mode", "huge");
  LogCapture log;
  const auto listing = run_zelps();
  auto r = log.find("zelps output exceeded cap; truncating");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(LogCapture::field(*r, "max_bytes"), "16777216");
  ASSERT_EQ(listing.count(1001), 1u);
  EXPECT_EQ(listing.at(1001).threads.at(501).at("CMD"), "php worker padding padding padding padding");
}

TEST_F(RunZelps, HangingListerIsKilledAtTheTimeOut) {
  fixture("mode", "hang");
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_zelps(real_helper_runner(), 1).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  auto r = log.find("zelps timed out; killed");
  ASSERT_NE(r, nullptr);
  EXPECT_NE(LogCapture::field(*r, "error").find("timed out after 1s"), std::string::npos);
}

TEST_F(RunZelps, MissingListerIsSilent) {
  std::filesystem::remove(root_ / "usr/sbin/zelps");
  LogCapture log;
  EXPECT_TRUE(run_zelps().empty());
  EXPECT_TRUE(log.records().empty());
}

// A lister that times out is not started again until its back-off has
// passed: 60 s, doubling to 600 s and staying there, each length logged
// once; an answer ends the back-off (logged once) and the next time-out
// starts again at 60 s. Each step: the lister's outcome from now on, the
// time that passes before the pass, whether zelps is started, and the
// back-off logged by that pass (0: none).
TEST(ZelpsBackoff, TimedOutListerWaitsItsBackoffAndAnAnswerEndsIt) {
  struct Step {
    bool hangs;
    int64_t advance_secs;
    bool started;
    int64_t logged_backoff;
  };
  const Step steps[] = {
      {true, 0, true, 60},     {true, 5, false, 0},     {true, 54, false, 0},   {true, 1, true, 120},
      {true, 119, false, 0},   {true, 1, true, 240},    {true, 240, true, 480}, {true, 480, true, 600},
      {true, 600, true, 0},    {true, 599, false, 0},   {false, 1, true, 0},    {false, 5, true, 0},
      {true, 5, true, 60},
  };
  testing::FakeClock clock;
  testing::FakeHelperRunner runner;
  HelperBackoff backoff("zelps", clock);
  size_t calls = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.hangs)
      runner.fail("-c", "/usr/sbin/zelps timed out after 10s");
    else
      runner.reply("-c", std::string(kHeader) + kContainer);
    clock.advance(std::chrono::seconds(step.advance_secs));
    LogCapture log;
    const auto listing = run_zelps(runner, kZelpsTimeoutSecs, &backoff);
    const size_t now = runner.calls().size();
    EXPECT_EQ(now - calls, step.started ? 1u : 0u);
    calls = now;
    EXPECT_EQ(listing.count(1001), step.started && !step.hangs ? 1u : 0u);
    auto r = log.find("zelps timed out; not asked again for a while");
    if (step.logged_backoff == 0) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(LogCapture::field(*r, "backoff_secs"), std::to_string(step.logged_backoff));
    }
    // The end of the back-off is logged by the first answer only.
    EXPECT_EQ(log.contains("zelps answers again; asked on every run"), i == 10);
  }
}

// Failures other than a time-out neither start nor end a back-off: a
// lister that exits with an error is asked again on the next pass.
TEST(ZelpsBackoff, FailingListerIsAskedOnEveryPass) {
  testing::FakeClock clock;
  testing::FakeHelperRunner runner;
  HelperBackoff backoff("zelps", clock);
  runner.reply("-c", std::string(kHeader) + kContainer, 1);
  for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(run_zelps(runner, kZelpsTimeoutSecs, &backoff).empty());
  EXPECT_EQ(runner.calls().size(), 3u);
  EXPECT_FALSE(backoff.current());
}

}  // namespace
}  // namespace tessorim
