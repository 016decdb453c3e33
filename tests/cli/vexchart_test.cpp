// dbvexchart on a simulated root (SQLite) as root, as an ordinary user and
// in a foreign user namespace: the command line, the outputs and their
// confirmation, the error reports, who may chart what; its read on every
// backend.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "chart/vex_chart.hpp"
#include "cli/vexchart/vexchart_main.hpp"
#include "core/config.hpp"
#include "db/engine/statements.hpp"
#include "db/history/vex_history.hpp"
#include "tests/db/backend_fixture.hpp"
#include "tests/support/chart_fixtures.hpp"
#include "tests/support/fixture_users.hpp"
#include "tests/support/history_fixture.hpp"
#include "tests/support/run_as.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;

// The same moment as the start of kHour below as long as local time is UTC, which the tests set up
// before they parse dates.
constexpr int64_t kStart = 1704412800;  // 2024-01-05 00:00 UTC

// A file that cannot be opened gives an empty text and no error, so a comparison with expected
// content is what reveals it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An hour of rows of `uid` stamped 17 seconds into their minutes: CPU
// under a limit of 50, one read of 1536 bytes in the fifth minute, writes
// of a few MB.
std::vector<testing::VexInsertRow> hour_of_rows(int64_t uid) {
  std::vector<testing::VexInsertRow> rows;
  // CPU runs through 10 + (7i mod 23), which stays between 10 and 32 and so below the limit:
  // minute 0 has 10, minute 4 has 15. Writes go round from 1 to 4 MB. These values are what the
  // hover titles are checked against.
  for (int i = 0; i < 60; ++i)
    rows.push_back({"localhost", kStart + 60 * i + 17, uid, 10.0 + (i * 7) % 23, 1048576.0 * (1 + i % 4),
                    i == 4 ? 1536.0 : 0.0, 50, 0, 8 * 1048576, 0});
  return rows;
}

// A fixed range keeps the result independent of the clock. Its end is exclusive, so it holds
// exactly the 60 rows of hour_of_rows.
const std::vector<std::string> kHour = {"--from", "2024-01-05 00:00", "--to", "2024-01-05 01:00"};

std::vector<std::string> hover_titles(const std::string& svg) {
  std::vector<std::string> out;
  const std::regex title("<title>([^<]*)</title>");
  // The iterators refer to this expression, so it has to be a named object that outlives the loop.
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), title); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Counts matches that do not overlap, going on after the end of the last one. `what` must not be
// empty, or the search would stay at the same place.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class VexchartProgram : public ::testing::Test {
 protected:
  // Builds the folder tree that the program under test sees as its root. The modes are set by
  // chmod because the umask narrows those of new folders, and an ordinary user must be able to
  // enter the root and write beside the database. The variable is inherited by the programs
  // started later.
  void SetUp() override {
    fs::create_directories(root_ / "var/zel");
    fs::create_directories(root_ / "etc/sysconfig");
    ::chmod(root_.c_str(), 0755);
    ::chmod((root_ / "var/zel").c_str(), 0777);
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
    write(root_ / "etc/sysconfig/tessorim2", "env=testing\n");
    // Keeps text shapes the same between runs and hosts, which the pixel comparison relies on.
    testing::pin_dejavu_fonts();
  }
  // The variable goes first, so that nothing later in this process is pointed at the removed
  // folder.
  void TearDown() override {
    ::unsetenv("TESSORIM_ROOT");
    fs::remove_all(root_);
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  // Connects with the default settings, which lead to the database under the simulated root; it
  // therefore needs the variable from SetUp.
  DbPool pool() { return std::move(connect_pool(default_config())).value(); }
  // Creates the tables even for an empty list, so a test can tell "no rows" from "no table". The
  // database file is opened up to every user at the end, because one test reads it as an ordinary
  // account.
  void history(const std::vector<testing::VexInsertRow>& rows) {
    auto p = pool();
    ASSERT_TRUE(testing::create_history_schema(p).ok());
    testing::HistoryFixture f;
    f.vex = rows;
    ASSERT_TRUE(testing::write_history_fixture(p, f).ok());
    ::chmod((root_ / "var/zel/tessorim2.db").c_str(), 0666);
  }
  std::string bin() const { return std::string(TESSORIM_TEST_BUILD_DIR) + "/bin/dbvexchart"; }
  // Runs the built program as a separate process, so exit codes and both streams are checked as a
  // shell would see them.
  ProgramRun run(std::vector<std::string> args) {
    args.insert(args.begin(), bin());
    return testing::run_program(args);
  }

  // Set before SetUp and restored after TearDown, as it is a member. Dates on the command line and
  // in the hover titles are local time, so another zone would shift both against kStart.
  testing::ScopedTimeZone utc_{"UTC"};
  fs::path root_ = fs::temp_directory_path() / testing::unique_name("tessorim-vexchart-");
};

TEST_F(VexchartProgram, CommandLineEndsBeforeSettingsAndDatabase) {
  ProgramRun help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text :
       {"Generate DB Vexator resource usage charts", "Usage: dbvexchart [OPTIONS]", "-u,--user USER",
        "Database user to chart (required)", "--from FROM", "Start of time range (YYYY-MM-DD [HH:MM])", "--to TO",
        "End of time range (YYYY-MM-DD [HH:MM])", "-p,--period PERIOD",
        "Time period to display (e.g. 5m, 4h, 2d, today, yesterday)", "--server-id SERVER_ID", "Server ID filter",
        "-o,--output OUTPUT", "Output file (default: /var/zel/info/dbvex_<user>.svg)", "--format FORMAT",
        "Output format: svg, png, html", "--show-all", "Show all resources", "--style STYLE",
        "Chart style: admin or user (user style normalizes CPU to 100%)", "--title TITLE", "Chart title",
        "--width WIDTH", "Width in pixels", "--height HEIGHT", "Height per panel in pixels", "Print help",
        "Print version"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  ProgramRun version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.out.find("3.0.0"), std::string::npos);

  // Settings that cannot be read: a usage error never gets that far.
  fs::remove(root_ / "etc/sysconfig/tessorim2");
  // A folder in place of the settings file makes reading fail for root too, which taking away the
  // file's permissions would not.
  fs::create_directories(root_ / "etc/sysconfig/tessorim2");
  // Covers a missing user, a missing value, an unknown option and numbers outside the range:
  // 4294967296 is one above the largest unsigned 32-bit number.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"-p", "1h"}, {"-u", "a", "--width", "abc"}, {"-u", "a", "--width", "-1"},
           {"-u", "a", "--height", "4294967296"}, {"-u", "a", "--bogus"}, {"-u"}}) {
    ProgramRun r = run(args);
    EXPECT_EQ(r.exit_code, 2) << joined(args);
    EXPECT_EQ(r.err.find("Failed to load config"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the rest runs as root";
  // The largest width passes the parser, and the run then fails on the settings with status 1.
  // That also proves that the settings really are unreadable in the cases above.
  ProgramRun widest = run({"-u", "a", "--width", "4294967295"});
  EXPECT_EQ(widest.exit_code, 1);
  EXPECT_TRUE(widest.err.starts_with("Error: Failed to load config\n\nCaused by:\n")) << widest.err;
}

TEST_F(VexchartProgram, NoRowsGiveThreeEmptyPanels) {
  TESSORIM_REQUIRE_ROOT();
  // The table exists but is empty, which is a normal chart and not an error.
  history({});
  ProgramRun r = run({"-u", "alice", "--period", "1h"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("<svg")) << r.out.substr(0, 80);
  EXPECT_NE(r.out.find("width=\"550\" height=\"480\""), std::string::npos);
  // The panels do not depend on the data: the three titles appear once each, and each panel
  // carries its own note that there was no activity.
  for (const char* text : {">CPU Usage<", ">Read Usage<", ">Write Usage<"}) EXPECT_EQ(count_of(r.out, text), 1u);
  EXPECT_EQ(count_of(r.out, ">No activity<"), 3u);
  EXPECT_EQ(count_of(r.out, ">Usage<"), 3u);
  EXPECT_EQ(count_of(r.out, ">Limit<"), 0u);  // no row carries a limit
  EXPECT_EQ(count_of(r.out, "fill=\"transparent\""), 0u);
  EXPECT_EQ(count_of(r.out, "rotate(90"), 0u);
  // The HTML title names the user and the uid of an unknown name.
  ProgramRun html = run({"-u", "nosuchuser-x", "--period", "1h", "--format", "html"});
  // Root may ask for a name without an account. It is charted under uid 4294967295, the largest
  // unsigned 32-bit number, and not refused.
  EXPECT_NE(html.out.find("<title>DB Vexator: nosuchuser-x (UID 4294967295)</title>"), std::string::npos);
}

TEST_F(VexchartProgram, ARangeLongerThanTheMinuteGridIsRefused) {
  TESSORIM_REQUIRE_ROOT();
  history({});
  // The grid holds a million minutes (about 694.4 days): a longer range
  // would be drawn from its first part only, as if the rest were idle.
  ProgramRun longest = run({"-u", "alice", "--period", "694d"});
  EXPECT_EQ(longest.exit_code, 0) << longest.err;
  for (const char* period : {"695d", "1000d"}) {
    ProgramRun r = run({"-u", "alice", "--period", period});
    EXPECT_EQ(r.exit_code, 1) << period;
    EXPECT_EQ(r.out, "") << period;
    EXPECT_EQ(r.err, "Error: Requested time range too large (max 694 days)\n") << period;
  }
}

TEST_F(VexchartProgram, RowsOfAUserAndTheOutputs) {
  TESSORIM_REQUIRE_ROOT();
  // The program looks the name up in the user database, so a real account is needed whose uid the
  // rows can carry.
  testing::FixtureUsers users;
  testing::FixtureUser alice;
  ASSERT_TRUE(users.add("vxa", alice));
  history(hour_of_rows(alice.uid));
  std::vector<std::string> args = {"-u", alice.name};
  args.insert(args.end(), kHour.begin(), kHour.end());

  ProgramRun svg = run(args);
  ASSERT_EQ(svg.exit_code, 0) << svg.err;
  EXPECT_EQ(svg.err, "");
  EXPECT_TRUE(svg.out.starts_with("<svg") && svg.out.find("</svg>") != std::string::npos);
  EXPECT_EQ(count_of(svg.out, ">No activity<"), 0u);
  EXPECT_NE(svg.out.find("stroke=\"#0000FF\""), std::string::npos);
  EXPECT_NE(svg.out.find("stroke=\"#FF0000\""), std::string::npos);
  EXPECT_EQ(svg.out.find("#FE0000"), std::string::npos);
  EXPECT_NE(svg.out.find("stroke-dasharray=\"1,2\""), std::string::npos);
  const std::vector<std::string> titles = hover_titles(svg.out);
  ASSERT_FALSE(titles.empty());
  // Checks each title as a whole: month and day, a twelve-hour clock, then a figure with its unit,
  // as in "Jan-05 12:04AM, 1.5KB".
  const std::regex form(R"(^[A-Z][a-z]{2}-\d\d \d\d:\d\d[AP]M, [\d.]+(%|B|KB|MB|GB|TB)$)");
  for (const std::string& t : titles) EXPECT_TRUE(std::regex_match(t, form)) << t;
  // Rows 17 seconds into their minutes show in those minutes.
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Jan-05 12:00AM, 10%"), titles.end());
  // The fifth row is stamped 00:04:17 and holds 1536 bytes, which is 1536 / 1024 = 1.5 KB in
  // minute 12:04AM.
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Jan-05 12:04AM, 1.5KB"), titles.end());

  // PNG to a file, matching rsvg-convert on the same SVG.
  const fs::path png = root_ / "c.png";
  std::vector<std::string> png_args = args;
  png_args.insert(png_args.end(), {"--format", "png", "-o", png.string()});
  ProgramRun to_png = run(png_args);
  EXPECT_EQ(to_png.exit_code, 0);
  EXPECT_EQ(to_png.out, "");
  // The confirmation goes to standard error, so standard output stays empty when a file is named.
  // The 60 points are the rows in the range.
  EXPECT_EQ(to_png.err, "Chart written to " + png.string() + " (60 data points, format: png)\n");
  auto ours = testing::read_png(png);
  auto theirs = testing::rasterise_svg(svg.out, "vexchart-theirs");
  // Both images must exist before their sizes and pixels are touched.
  ASSERT_TRUE(ours && theirs);
  EXPECT_EQ(ours->width, 550u);
  EXPECT_EQ(ours->height, 480u);
  ASSERT_EQ(ours->rgb.size(), theirs->rgb.size());
  size_t differing = 0;  // pixels with a channel more than 24 apart
  // Three bytes make one pixel. A pixel counts once however many of its channels are off, and the
  // limit of 24 lets small differences in edge smoothing pass.
  for (size_t i = 0; i < ours->rgb.size(); i += 3) {
    bool far = false;
    for (size_t k = 0; k < 3; ++k) far = far || std::abs(int(ours->rgb[i + k]) - int(theirs->rgb[i + k])) > 24;
    differing += far ? 1 : 0;
  }
  // 0.2 % of 550 * 480 = 264000 pixels is 528, so fewer than that may differ.
  EXPECT_LT(static_cast<double>(differing) / (550.0 * 480.0), 0.002);

  // A capitalised format is SVG, reported as typed.
  const fs::path upper = root_ / "c.svg";
  std::vector<std::string> upper_args = args;
  upper_args.insert(upper_args.end(), {"--format", "PNG", "-o", upper.string()});
  ProgramRun to_svg = run(upper_args);
  EXPECT_EQ(to_svg.err, "Chart written to " + upper.string() + " (60 data points, format: PNG)\n");
  // Format names are compared with their letter case, so "PNG" falls through to SVG and yields the
  // same bytes as the first run.
  EXPECT_EQ(read_file(upper), svg.out);

  // Standard output holds only the chart, in each format.
  std::vector<std::string> png_out = args;
  png_out.insert(png_out.end(), {"--format", "png"});
  ProgramRun png_stdout = run(png_out);
  // The same chart must come out byte for byte whether it goes to a file or to standard output,
  // with no confirmation mixed into it.
  EXPECT_EQ(png_stdout.out, read_file(png));
  EXPECT_EQ(png_stdout.err, "");
  std::vector<std::string> html_args = args;
  // A title with all three markup characters shows that it is escaped in both places where the
  // page prints it.
  html_args.insert(html_args.end(), {"--format", "html", "--title", "a<&>"});
  ProgramRun html = run(html_args);
  EXPECT_TRUE(html.out.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(html.out.find("<title>a&lt;&amp;&gt;</title>"), std::string::npos);
  EXPECT_NE(html.out.find("<h1>a&lt;&amp;&gt;</h1>"), std::string::npos);
  EXPECT_NE(html.out.find("integrity=\"sha384-"), std::string::npos);
  // One chart is started per panel: CPU, read and write.
  EXPECT_EQ(count_of(html.out, "echarts.init("), 3u);
  EXPECT_NE(html.out.find("\"formatter\":\"{value}KB\""), std::string::npos);
  EXPECT_EQ(html.err, "");

  // The user style with normalisation draws the CPU limit at 100 %.
  std::vector<std::string> user_args = args;
  user_args.insert(user_args.end(), {"--style", "user"});
  const std::vector<std::string> user_titles = hover_titles(run(user_args).out);
  // Minute 0 used 10 under a limit of 50, which is 10 / 50 = 20 % of what the user may have; the
  // admin style shows the same row as 10 %.
  EXPECT_NE(std::find(user_titles.begin(), user_titles.end(), "Jan-05 12:00AM, 20%"), user_titles.end());
  // Replaces the last argument. The style is matched with its letter case as well, so "User" is
  // drawn as the default admin style.
  user_args.back() = "User";
  EXPECT_EQ(run(user_args).out, svg.out);

  // A reader that goes away ends the run quietly.
  ProgramRun pipe = testing::run_program(
      {"/bin/sh", "-c", "\"$0\" -u \"$1\" --format html -p 1h | head -c1 >/dev/null", bin(), alice.name});
  // The shell reports the status of head, the last command in the pipe, so the empty error stream
  // below is the check that speaks for the chart program.
  EXPECT_EQ(pipe.exit_code, 0);
  EXPECT_EQ(pipe.err, "");
}

TEST_F(VexchartProgram, TheFileIsReplacedWhole) {
  TESSORIM_REQUIRE_ROOT();
  history({});
  // A failed render keeps the old chart.
  const fs::path old = root_ / "old.svg";
  write(old, "old chart");
  // A width of 0 makes the render fail, and that must happen before the file at the path is
  // touched.
  ProgramRun failed = run({"-u", "alice", "-p", "1h", "--width", "0", "-o", old.string()});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(read_file(old), "old chart");
  // A link at the path is replaced, its target left alone.
  const fs::path target = root_ / "target.txt", link = root_ / "link.svg";
  write(target, "keep me");
  fs::create_symlink(target, link);
  // Goes through the three formats because each has to replace the link and not write through it
  // into the target.
  for (const char* format : {"svg", "png", "html"}) {
    ProgramRun r = run({"-u", "alice", "-p", "1h", "--format", format, "-o", link.string()});
    EXPECT_EQ(r.exit_code, 0) << format << ": " << r.err;
    EXPECT_FALSE(fs::is_symlink(link)) << format;
    EXPECT_EQ(read_file(target), "keep me") << format;
    // The run has put a regular file where the link was, so the link is set up again for the next
    // format.
    fs::remove(link);
    fs::create_symlink(target, link);
  }
  // A folder that does not exist: the writer's message over the OS error.
  const fs::path missing = root_ / "none/c.html";
  ProgramRun html = run({"-u", "alice", "-p", "1h", "--format", "html", "-o", missing.string()});
  EXPECT_EQ(html.exit_code, 1);
  // With two causes the report numbers them from the outer to the inner one; a single cause, as in
  // the tests below, is printed without a number.
  EXPECT_EQ(html.err, "Error: Failed to write chart to " + missing.string() +
                          "\n\nCaused by:\n    0: Failed to write HTML to " + missing.string() +
                          "\n    1: No such file or directory (os error 2)\n");
}

TEST_F(VexchartProgram, ErrorsPrintExactly) {
  TESSORIM_REQUIRE_ROOT();
  history({});
  const int64_t t = 1704412800;  // 2024-01-05 00:00 UTC
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error
  };
  // The size in the message is width by full height: 0 from the option and the default 480.
  const std::string dims = "\n\nCaused by:\n    chart dimensions must be non-zero (got 0x480)\n";
  // The same failed render is reported under a different first line depending on whether an output
  // file was named. Equal ends are refused because the range would be empty, and "yesterday" is a
  // word for --period that --from does not take.
  const Case cases[] = {
      {{"-u", "alice", "--width", "0"}, "Error: Failed to render chart" + dims},
      {{"-u", "alice", "--width", "0", "-o", (root_ / "x.svg").string()},
       "Error: Failed to write chart to " + (root_ / "x.svg").string() + dims},
      {{"-u", "alice", "--width", "0", "--format", "png"}, "Error: Failed to render chart" + dims},
      {{"-u", "alice", "--from", "2024-01-05", "--to", "2024-01-05"},
       "Error: --from (" + std::to_string(t) + ") must be before --to (" + std::to_string(t) + ")\n"},
      {{"-u", "alice", "--from", "yesterday"},
       "Error: Cannot parse datetime: yesterday. Expected YYYY-MM-DD [HH:MM]\n"},
      {{"-u", "alice", "--period", "3x"}, "Error: Unknown period unit 'x' in 3x\n"},
  };
  for (const auto& c : cases) {
    ProgramRun r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The failed run with -o must not leave an empty or partial file behind.
  EXPECT_FALSE(fs::exists(root_ / "x.svg"));
  // HTML is written whatever the width.
  ProgramRun html = run({"-u", "alice", "-p", "1h", "--width", "0", "--format", "html"});
  EXPECT_EQ(html.exit_code, 0);
  EXPECT_TRUE(html.out.starts_with("<!DOCTYPE html>"));
  // A database without the table: the query's failure over its cause.
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history_vex").ok());
  ProgramRun query = run({"-u", "alice", "-p", "1h"});
  EXPECT_EQ(query.exit_code, 1);
  EXPECT_TRUE(query.err.starts_with("Error: Failed to query DB Vexator history\n\nCaused by:\n    Database error: "))
      << query.err;
}

TEST_F(VexchartProgram, WhoMayChartWhat) {
  TESSORIM_REQUIRE_ROOT();
  testing::FixtureUsers users;
  testing::FixtureUser alice, bob;
  ASSERT_TRUE(users.add("vxa", alice) && users.add("vxb", bob));
  // The rows belong to bob, so his own chart has content, and a refusal cannot be mistaken for an
  // empty result.
  history(hour_of_rows(bob.uid));
  // Runs the same program under bob's uid and gid; he can open the database because history() has
  // loosened its mode.
  auto as_bob = [&](std::vector<std::string> args) {
    args.insert(args.begin(), bin());
    return testing::run_as_user(bob.uid, bob.gid, args);
  };
  std::vector<std::string> own = {"-u", bob.name};
  own.insert(own.end(), kHour.begin(), kHour.end());
  ProgramRun mine = as_bob(own);
  EXPECT_EQ(mine.exit_code, 0) << mine.err;
  EXPECT_NE(mine.out.find("Jan-05 12:04AM, 1.5KB"), std::string::npos);
  std::vector<std::string> same_server = own;
  // Naming the server ID that the rows carry is allowed for an ordinary user; another one is
  // refused below.
  same_server.insert(same_server.end(), {"--server-id", "localhost"});
  EXPECT_EQ(as_bob(same_server).exit_code, 0);

  // The caller check comes before the settings are read: bob is refused
  // even where the settings cannot be read; the server check after the
  // database opens.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-u", alice.name}, {"-u", "nosuchuser-x"}, {"-u", bob.name, "--server-id", "elsewhere"}}) {
    ProgramRun r = as_bob(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    // The three refusals read the same, so the answer does not tell an ordinary user whether an
    // account exists.
    EXPECT_EQ(r.err, "Permission denied\n") << args[1];
    EXPECT_EQ(r.out, "");
  }
  // Being root inside another user namespace does not give the rights of the host's root.
  ProgramRun foreign = testing::run_in_foreign_userns({bin(), "-u", alice.name});
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_EQ(foreign.err, "Permission denied\n");

  // Root charts anyone, on any server ID.
  std::vector<std::string> other = {"-u", bob.name, "--server-id", "elsewhere"};
  other.insert(other.end(), kHour.begin(), kHour.end());
  ProgramRun elsewhere = run(other);
  EXPECT_EQ(elsewhere.exit_code, 0);
  // The filter still applies to root: the rows are stamped "localhost", so "elsewhere" gives three
  // empty panels and not an error.
  EXPECT_EQ(count_of(elsewhere.out, ">No activity<"), 3u);

  fs::remove(root_ / "etc/sysconfig/tessorim2");
  fs::create_directories(root_ / "etc/sysconfig/tessorim2");
  // Charting somebody else is refused by the caller check, before the broken settings are noticed.
  ProgramRun early = as_bob({"-u", alice.name});
  EXPECT_EQ(early.err, "Permission denied\n");
  // Bob may chart himself, so the first check passes and the settings fail before the server ID is
  // looked at. A "Permission denied" here would mean that the order had changed.
  ProgramRun late = as_bob({"-u", bob.name, "--server-id", "elsewhere"});
  EXPECT_TRUE(late.err.starts_with("Error: Failed to load config")) << late.err;
}

// ---- every backend ----

// The same fixture rows give the same SVG on all three backends.
TEST(VexchartBackends, TheSameChartEverywhere) {
  testing::ScopedTimeZone utc("UTC");
  testing::pin_dejavu_fonts();
  testing::HistoryFixture f;
  // These 60 rows are the ones that count. The three added next carry figures of 99, so any of
  // them slipping through would change both the count and the picture.
  f.vex = hour_of_rows(1001);
  f.vex.push_back({"localhost", kStart + 120, 1002, 99, 99, 99, 1, 1, 1, 0});       // another user
  f.vex.push_back({"elsewhere", kStart + 180, 1001, 99, 99, 99, 1, 1, 1, 0});       // another server
  f.vex.push_back({"localhost", kStart + 3600, 1001, 99, 99, 99, 1, 1, 1, 0});      // the exclusive end
  chart::ChartOptions o;
  o.from = kStart;
  o.to = kStart + 3600;
  o.width = 550;
  o.height = 120;
  std::vector<std::string> charts;
  for (DbKind kind : {DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql}) {
    testing::ScratchDb db(kind);
    TESSORIM_REQUIRE_DB(db);
    ASSERT_TRUE(testing::create_history_schema(db.pool()).ok());
    ASSERT_TRUE(testing::write_history_fixture(db.pool(), f).ok());
    auto rows = history::query_vex_chart_rows(db.pool(), 1001, "localhost", o.from, o.to);
    ASSERT_TRUE(rows.ok());
    // 60 of the 63 rows remain: the uid, the server ID and the exclusive end each take one away.
    EXPECT_EQ(rows.value().size(), 60u);
    auto svg = chart::render_vex_svg_chart(rows.value(), o);
    ASSERT_TRUE(svg.ok());
    charts.push_back(svg.value());
  }
  // Three empty charts would also be equal, so the first must be shown to have content before the
  // others are compared with it.
  EXPECT_EQ(charts[0].find(">No activity<"), std::string::npos);
  // SQLite's chart is the reference; the index in a failure points to the backend in the order of
  // the loop above.
  for (size_t i = 1; i < charts.size(); ++i) EXPECT_EQ(charts[i], charts[0]) << i;
}

// The charts' read (dbvexchart's and zelchart's overlay) is not stopped by
// the vexator query's default cap: a chart covers its whole range.
TEST(VexchartBackends, TheReadSpansTheWholeRange) {
  testing::ScratchDb db(DbKind::Sqlite);
  TESSORIM_REQUIRE_DB(db);
  ASSERT_TRUE(testing::create_history_schema(db.pool()).ok());
  testing::HistoryFixture f;
  // Goes 500 rows past the cap, so a read that applied it would come back visibly short.
  const int rows = static_cast<int>(history::kVexHistoryRowCap) + 500;
  for (int i = 0; i < rows; ++i) f.vex.push_back({"localhost", kStart + 60 * i, 1001, 1, 0, 0, 1, 1, 1, 0});
  ASSERT_TRUE(testing::write_history_fixture(db.pool(), f).ok());
  // The last row lies at 60 * (rows - 1) seconds, so this exclusive end still takes it in.
  auto vex = history::query_vex_chart_rows(db.pool(), 1001, "localhost", kStart, kStart + 60 * int64_t(rows));
  ASSERT_TRUE(vex.ok());
  ASSERT_EQ(vex.value().size(), size_t(rows));
  // The oldest row comes first and is present, which a read that kept just the newest rows would
  // fail.
  EXPECT_EQ(vex.value().front().ts, kStart);
}

}  // namespace
}  // namespace tessorim
