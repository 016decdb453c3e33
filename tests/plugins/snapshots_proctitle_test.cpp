// Apache's request titles: which title files are trusted and read, how a
// title becomes a record, and the rows of one account's requests.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/texts/utf8_case.hpp"
#include "plugins/snapshots/proctitle.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::FakeClock;
using testing::LogCapture;

// Title files are written into a temporary folder, scan_proctitle_shm turns that folder into one
// scan, and apache_requests_for_account picks an account's rows out of it. The fixture needs root
// because a title's owner decides whether it is accepted, and it sets a fake clock so that ages
// come out exact. The tests after the fixture's own need neither: they cover a missing folder,
// domain normalising, case mapping and the parsing of a single line.
uid_t uid_of(const char* name) {
  const passwd* pw = ::getpwnam(name);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

class TitleScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still lets TearDown run, with dir_ empty; remove_all on an empty path removes
    // nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "giving title files to nobody needs root";
    // The process id keeps two test processes running at once out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("tessorim-shm-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // With the clock at 1700000012.75, a title stamped 1700000000.25 is exactly 12.5 seconds old.
    clock_.step_wall(std::chrono::milliseconds(12750));  // 1700000012.75
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void title(const std::string& name, const std::string& text, const char* owner = "nobody") {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    // Runs after the write, which creates the file as root's. An unknown account name yields uid
    // -1, which chown takes as "leave the owner unchanged".
    ASSERT_EQ(::chown((dir_ / name).c_str(), uid_of(owner), 0), 0);
  }
  std::filesystem::path dir_;
  FakeClock clock_{1700000000};
};

TEST_F(TitleScan, TrustedTitleBecomesTheAccountsRow) {
  title("apache_title_shm_811_0_3", "1700000000.25 site.test alpha beta gamma\n");
  const ProctitleScan scan = scan_proctitle_shm(dir_, clock_);
  EXPECT_DOUBLE_EQ(scan.scan_time, 1700000012.75);
  const auto rows = apache_requests_for_account(scan, {"www.Site.test"});
  ASSERT_EQ(rows.size(), 1u);
  // 811 is the first number in the file name; the stamp comes back as an age, 1700000012.75 -
  // 1700000000.25 = 12.5.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"811", "site.test", "alpha", "beta", "gamma", "12.5"}));
  EXPECT_TRUE(apache_requests_for_account(scan, {"other.test"}).empty());
}

TEST_F(TitleScan, RefusedAndSkippedEntries) {
  struct Case {
    const char* name;
    std::string text;
    const char* owner;
    const char* debug;  // the debug line expected, or "" for a silent skip
  };
  const std::string line = "1700000000.25 site.test a b c\n";
  // In the second title the double space yields an empty value, so six values are counted instead
  // of five. The last two names lack three numbers and are passed over without a debug line.
  const Case cases[] = {
      {"apache_title_shm_1_0_1", line, "root", "shm entry is not owned by a web server user"},
      {"apache_title_shm_1_0_2", "1700000000.25  site.test a b c\n", "nobody",
       "Number of values in file apache_title_shm_1_0_2 is not equal to 5"},
      {"apache_title_shm_1_0_3", "httpd\n", "nobody", ""},
      {"apache_title_shm_1_0_4", "1 site.test a b \xff\n", "nobody", "stream did not contain valid UTF-8"},
      {"apache_title_shm_1_2", line, "nobody", ""},
      {"apache_title_shm_1_2_x", line, "nobody", ""},
  };
  for (const auto& c : cases) title(c.name, c.text, c.owner);
  std::filesystem::create_symlink(dir_ / "apache_title_shm_1_0_1", dir_ / "apache_title_shm_9_0_1");
  // Opening a pipe for reading normally blocks until a writer appears, so a scan that did so would
  // hang here.
  ASSERT_EQ(::mkfifo((dir_ / "apache_title_shm_9_0_2").c_str(), 0644), 0);
  ASSERT_EQ(::chown((dir_ / "apache_title_shm_9_0_2").c_str(), uid_of("nobody"), 0), 0);

  LogCapture log;
  const ProctitleScan scan = scan_proctitle_shm(dir_, clock_);
  EXPECT_TRUE(scan.records.empty());
  for (const auto& c : cases)
    if (*c.debug) {
      EXPECT_TRUE(log.contains(c.debug)) << c.name;
    }
  EXPECT_TRUE(log.contains("Too many levels of symbolic links (os error 40)"));
  EXPECT_TRUE(log.contains("shm entry is not a regular file"));
  size_t debug_lines = 0;
  for (const auto& r : log.records()) debug_lines += r.level == LogLevel::Debug;
  // Three cases with a message, the link and the pipe make 5; an exact count proves that the
  // silent skips logged nothing at this level.
  EXPECT_EQ(debug_lines, 5u);
}

TEST_F(TitleScan, NameCaseNulAndCrlf) {
  title("Apache_Title_Shm_1_2_3", "1700000012.75 a.test x y z\r\n");
  // The explicit length 33 carries the text past the embedded NUL; without it the string would end
  // at "z" and the tail would never reach the file.
  title("apache_title_shm_4_0_0", std::string("1700000000.25 b.test x y z\0 tail", 33));
  const auto scan = scan_proctitle_shm(dir_, clock_);
  const auto a = apache_requests_for_account(scan, {"a.test"});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0][0], "1");
  EXPECT_EQ(a[0][4], "z");
  EXPECT_EQ(a[0][5], "0.0");
  const auto b = apache_requests_for_account(scan, {"B.TEST"});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0][4], "z");
}

TEST_F(TitleScan, AcceptedRecordCapStopsTheScan) {
  // Any of the 4097 titles would be accepted, so the order in which the folder is listed does not
  // matter: one is left over.
  for (int i = 0; i < 4097; ++i) title("apache_title_shm_" + std::to_string(i) + "_0_0", "1 a.test x y z\n");
  LogCapture log;
  const auto scan = scan_proctitle_shm(dir_, clock_);
  EXPECT_EQ(scan.records.size(), 4096u);
  EXPECT_TRUE(log.contains("shm scan truncated: accepted-record cap (4096) reached; further records skipped this cycle"));
}

TEST(TitleScanWithoutRoot, MissingFolderGivesZeroTime) {
  const auto scan = scan_proctitle_shm("/nonexistent/tessorim-shm");
  EXPECT_TRUE(scan.records.empty());
  EXPECT_EQ(scan.scan_time, 0);
}

TEST(NormalizeDomain, LowerCasesAndDropsOneWww) {
  const std::pair<const char*, const char*> cases[] = {
      {"WWW.Site.TEST", "site.test"}, {"site.test", "site.test"},     {"www.www.a.test", "www.a.test"},
      {"ÄÖÜ.test", "äöü.test"},       {"\xC4\xB0.test", "i\xCC\x87.test"}, {"wwwx.test", "wwwx.test"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_domain(in), out) << in;
  // The literals are split because "e" and "B" are hex digits and would be read as part of the
  // escape before them.
  EXPECT_EQ(utf8_to_upper("stra\xC3\x9F" "e \xEF\xAC\x81"), "STRASSE FI");
  EXPECT_EQ(utf8_to_lower("A\xFF" "B"), "a\xFF" "b");
}

TEST(ParseTitleLine, Verdicts) {
  EXPECT_EQ(parse_title_line("1 d a b c").verdict, TitleVerdict::Accepted);
  EXPECT_EQ(parse_title_line("1 d a b c d").verdict, TitleVerdict::WrongValueCount);
  EXPECT_EQ(parse_title_line("httpd\n").verdict, TitleVerdict::Httpd);
  // Only a full CR LF ending is dropped; a lone carriage return stays in the last value.
  EXPECT_EQ(parse_title_line("1 d a b c\r").values[4], "c\r");
}

}  // namespace
}  // namespace tessorim
