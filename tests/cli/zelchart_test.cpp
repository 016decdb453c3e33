// zelchart on a simulated root with its SQLite database: the command line,
// the size and range errors, who may chart what, domain mode, the
// database-usage overlay and the outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chart/chart_options.hpp"
#include "chart/svg_chart.hpp"
#include "cli/zelchart/zelchart_main.hpp"
#include "core/config.hpp"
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

// Reads in binary so PNG bytes come back unchanged. A file that cannot be opened gives an empty
// string, not an error, so the callers' starts_with checks fail on it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Calls the size check directly, without running the program. The check returns the error text, or
// nothing when the size passes.
TEST(ZelchartSize, WidthHeightAndThePixelBudget) {
  struct Case {
    uint32_t width, height;
    const char* error;  // none when it passes
  };
  // The row with width 10001 and height 0 breaks both limits and expects the width message, which
  // pins the order of the two checks. 10000x817 and 10000x818 sit on either side of the memory
  // limit. The refused one still prints 256 MiB of 256 MiB, because a request just over the limit
  // rounds to the same whole number. The estimate is not plain width times height: 3058 MiB for
  // 10000 rows would scale to about 250 MiB for 818, which would pass.
  const Case cases[] = {
      {550, 120, nullptr},
      {0, 120, "--width must be between 1 and 10000"},
      {10001, 0, "--width must be between 1 and 10000"},
      {550, 0, "--height must be between 1 and 10000"},
      {550, 10001, "--height must be between 1 and 10000"},
      {10000, 817, nullptr},
      {10000, 818, "Requested chart dimensions would allocate 256 MiB (max 256 MiB); reduce --width and/or --height"},
      {10000, 10000,
       "Requested chart dimensions would allocate 3058 MiB (max 256 MiB); reduce --width and/or --height"},
  };
  for (const auto& c : cases) {
    auto got = zelchart::check_chart_size(c.width, c.height);
    if (c.error) {
      // value_or turns a missing error into the word "passes", so a size that was wrongly accepted
      // shows up as a readable mismatch instead of a read of an empty optional.
      EXPECT_EQ(got.value_or("passes"), c.error) << c.width << "x" << c.height;
    } else {
      EXPECT_FALSE(got) << c.width << "x" << c.height << ": " << *got;
    }
  }
}

// The title is built from the parsed command line, the uid, the domain name found in the rows and
// the domain id. Account mode leaves the last two empty and 0.
TEST(ZelchartTitle, AccountAndDomain) {
  zelchart::ZelchartCli account;
  EXPECT_EQ(zelchart::chart_title(account, 1001, {}, 0), "ZEL 1001");
  account.user = "alice";
  EXPECT_EQ(zelchart::chart_title(account, 1001, {}, 0), "ZEL 1001 (alice)");
  zelchart::ZelchartCli domain;
  domain.domain = "7";
  // With no name from the rows, the title falls back to the text given to --domain, so the first 7
  // is that text and the 7 in brackets is the domain id. The uid, here the largest 32-bit value,
  // does not appear in a domain title.
  EXPECT_EQ(zelchart::chart_title(domain, 4294967295u, {}, 7), "Domain 7 (7)");
  // The first row has no name and the second has one. domain_name() must look past the unnamed
  // row, and the name it finds wins over the "7" typed on the command line.
  history::HistoryRow unnamed, named;
  named.domain_name = "example.com";
  const chart::ChartRows rows{unnamed, named};
  EXPECT_EQ(zelchart::chart_title(domain, 1001, rows.domain_name(), 7), "Domain example.com (7)");
}

// Matching is case-sensitive, and an unknown word gives the default instead of an error: svg for
// formats, admin for chart styles, spikes for fault styles. OutputsAndTheirConfirmation shows the
// same rule through the program, where PNG in capitals writes an SVG.
TEST(ZelchartFormats, ExactWordsOnly) {
  EXPECT_EQ(chart::output_format_from_text("PNG"), chart::OutputFormat::svg);
  EXPECT_EQ(chart::output_format_from_text("jpeg"), chart::OutputFormat::svg);
  EXPECT_EQ(chart::output_format_from_text("png"), chart::OutputFormat::png);
  EXPECT_EQ(chart::chart_style_from_text("User"), chart::ChartStyle::admin);
  EXPECT_EQ(chart::fault_style_from_text("Overlay"), chart::FaultStyle::spikes);
}

// Gives each test its own root directory and runs the built zelchart against it. SetUp lays out
// the root and points TESSORIM_ROOT at it, a test fills the database with history(), and run()
// starts the program and collects its exit code and both output streams. The directories and the
// database are opened to all users because some tests run the program as an ordinary account.
class ZelchartProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "var/zel");
    fs::create_directories(root_ / "etc/sysconfig");
    ::chmod(root_.c_str(), 0755);
    ::chmod((root_ / "var/zel").c_str(), 0777);
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
    write(root_ / "etc/sysconfig/tessorim2", "env=testing\n");
    // The helper programs are replaced by fakes inside the root. Tests steer them by writing JSON
    // replies under var/lib/fakehelpers. If the installation fails, the fatal assertion in SetUp
    // keeps the test body from running.
    ASSERT_EQ(testing::run_program({std::string(TESSORIM_TEST_SOURCE_DIR) + "/testing/helpers/install-fake-helpers",
                                    root_.string()})
                  .exit_code,
              0);
    ::chmod((root_ / "var/lib/fakehelpers").c_str(), 0777);
    // The clock is read once, so all rows and ranges of a test are measured from the same moment
    // even if the test itself takes a while.
    now_ = static_cast<int64_t>(std::time(nullptr));
  }
  void TearDown() override {
    ::unsetenv("TESSORIM_ROOT");
    // The variable is cleared first, so that a later test in this process does not inherit a root
    // that has just been deleted.
    fs::remove_all(root_);
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  // Connects from this process using the default configuration, so TESSORIM_ROOT must already be
  // set. The database is the one history() then finds at var/zel/tessorim2.db in the root.
  DbPool pool() { return std::move(connect_pool(default_config())).value(); }
  // The schema and `minutes` rows a minute for each account, ending now.
  void history(const std::vector<int64_t>& ids, int minutes, testing::HistoryFixture extra = {}) {
    // Creates the schema on each call, so a test calls this once and passes any further rows in
    // extra. That argument is taken by value: the generated account rows are appended to the copy,
    // and everything is written in one go.
    auto p = pool();
    ASSERT_TRUE(testing::create_history_schema(p).ok());
    for (int64_t id : ids) {
      for (int i = 0; i < minutes; ++i) {
        HistoryInsertRow r;
        r.server_id = "localhost";
        r.id = id;
        // With 30 minutes, the rows run from now_ - 1800 for i = 0 to now_ - 60 for i = 29, so all
        // of them fall inside a one-hour period.
        r.created = now_ - 60 * (minutes - i);
        // CPU steps through 2000 to 2900 and IO through 0 to 4096. Both stay below their limits of
        // 10000 and 8192, so the lines have some shape without touching a limit.
        r.cpu = 2000 + 100 * (i % 10);
        r.cpu_limit = 10000;
        r.mem = 1000;
        r.mem_limit = 4000;
        r.io = 1024 * (i % 5);
        r.io_limit = 8192;
        extra.history.push_back(r);
      }
    }
    ASSERT_TRUE(testing::write_history_fixture(p, extra).ok());
    ::chmod((root_ / "var/zel/tessorim2.db").c_str(), 0666);
  }
  std::string bin() const { return std::string(TESSORIM_TEST_BUILD_DIR) + "/bin/zelchart"; }
  ProgramRun run(std::vector<std::string> args) {
    // args is the function's own copy, so putting the program path in front does not change the
    // caller's list. Tests rely on this when they run the same list twice.
    args.insert(args.begin(), bin());
    return testing::run_program(args);
  }

  // The unique name keeps tests that run side by side out of each other's roots.
  fs::path root_ = fs::temp_directory_path() / testing::unique_name("tessorim-zelchart-");
  int64_t now_ = 0;
};

// Help, version and usage errors must be settled before settings or database are touched. The test
// breaks the settings on purpose and checks that a usage error still exits with 2 and does not
// mention them.
TEST_F(ZelchartProgram, CommandLineEndsBeforeSettingsAndDatabase) {
  ProgramRun help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text : {"Generate ZEL resource usage charts", "Usage: zelchart [OPTIONS]",
                           "--id ID", "ZEL ID to chart (required)", "-u,--user USER", "-p,--period PERIOD",
                           "Time period to display (e.g. 5m, 4h, 2d, today, yesterday)",
                           "-o,--output OUTPUT", "Output file (default: /var/zel/info/<id>.svg)",
                           "Show all resources (default: only CPU, Memory, IO)",
                           "Fault visualisation style: spikes (vertical avg\u2192limit lines) or overlay (dual Y-axis)",
                           "Reseller name \u2014 verify user belongs to this reseller (used with --id)",
                           "`zelinfo --domain` and `kolvarenix-statistics --domain` take"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  ProgramRun version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.out.find("3.0.0"), std::string::npos);

  // Settings that cannot be read: a usage error never gets that far.
  fs::remove(root_ / "etc/sysconfig/tessorim2");
  // A directory in place of the settings file makes reading fail even for root, whom file
  // permissions would not stop.
  fs::create_directories(root_ / "etc/sysconfig/tessorim2");
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit id can hold, so it is a
  // usage error just like -1. --show-all is a plain flag and must refuse a value.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--id", "-1"}, {"--id", "4294967296"}, {"--width", "abc"}, {"--show-all", "x"}, {"--bogus"}}) {
    ProgramRun r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.err.find("Failed to load config"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(root_ / "var/zel/tessorim2.db"));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the rest runs as root";
  // The largest 32-bit id passes the parser, so the run gets as far as the broken settings. The
  // exit code is then 1, for a failed run, and not 2, for a bad command line.
  ProgramRun biggest = run({"--id", "4294967295"});
  EXPECT_EQ(biggest.exit_code, 1);
  EXPECT_TRUE(biggest.err.starts_with("Error: Failed to load config\n\nCaused by:\n")) << biggest.err;
}

// Compares the whole of standard error, so an added warning or a lost newline also fails. Each
// refused value is paired with its accepted neighbour: 367 days with 366, and height 818 with 817.
TEST_F(ZelchartProgram, ErrorsPrintExactly) {
  TESSORIM_REQUIRE_ROOT();
  history({1001}, 10);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // the whole of standard error
  };
  const Case cases[] = {
      {{"--id", "1001", "--width", "0"}, 1, "Error: --width must be between 1 and 10000\n"},
      {{"--id", "1001", "--height", "10001"}, 1, "Error: --height must be between 1 and 10000\n"},
      {{"--id", "1001", "--width", "10000", "--height", "10000"},
       1,
       "Error: Requested chart dimensions would allocate 3058 MiB (max 256 MiB); reduce --width and/or --height\n"},
      {{"--id", "1001", "--width", "10000", "--height", "818"},
       1,
       "Error: Requested chart dimensions would allocate 256 MiB (max 256 MiB); reduce --width and/or --height\n"},
      {{"--id", "1001", "--period", "367d"}, 1, "Error: Requested time range too large (max 366 days)\n"},
      {{}, 1, "Error: Either --id or --user must be specified\n"},
      {{"--id", "1001", "--period", "366d"}, 0, ""},
      {{"--id", "1001", "--width", "10000", "--height", "817", "--period", "1h"}, 0, ""},
  };
  for (const auto& c : cases) {
    ProgramRun r = run(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    // A successful case must print nothing on standard error and put the chart on standard output,
    // since no -o is given.
    if (c.status == 0) {
      EXPECT_TRUE(r.out.starts_with("<svg")) << r.out.substr(0, 80);
    }
  }
}

// Without -o the chart goes to standard output and nothing is said. With -o standard output stays
// empty and the confirmation goes to standard error.
TEST_F(ZelchartProgram, OutputsAndTheirConfirmation) {
  TESSORIM_REQUIRE_ROOT();
  history({1001}, 30);
  ProgramRun svg = run({"--id", "1001", "-p", "1h"});
  ASSERT_EQ(svg.exit_code, 0) << svg.err;
  EXPECT_TRUE(svg.out.starts_with("<svg")) << svg.out.substr(0, 80);
  EXPECT_TRUE(svg.out.ends_with("</svg>") || svg.out.ends_with("</svg>\n"));
  EXPECT_EQ(svg.err, "");
  EXPECT_NE(run({"--id", "1001", "-p", "1h", "--format", "html"}).out.find("<title>ZEL 1001</title>"),
            std::string::npos);

  const fs::path png = root_ / "f.png";
  ProgramRun to_file = run({"--id", "1001", "-p", "1h", "--format", "png", "-o", png.string()});
  EXPECT_EQ(to_file.exit_code, 0);
  EXPECT_EQ(to_file.out, "");
  // The count of data points matches the 30 rows written by history(), one for each minute, all
  // within the requested hour.
  EXPECT_EQ(to_file.err, "Chart written to " + png.string() + " (30 data points, format: png)\n");
  EXPECT_TRUE(read_file(png).starts_with("\x89PNG"));

  const fs::path upper = root_ / "f";
  // PNG in capitals is not a known format, so the file holds SVG, yet the confirmation repeats the
  // word as it was typed.
  ProgramRun svg_file = run({"--id", "1001", "-p", "1h", "--format", "PNG", "-o", upper.string()});
  EXPECT_EQ(svg_file.err, "Chart written to " + upper.string() + " (30 data points, format: PNG)\n");
  EXPECT_TRUE(read_file(upper).starts_with("<svg"));

  ProgramRun png_out = run({"--id", "1001", "-p", "1h", "--format", "png"});
  EXPECT_TRUE(png_out.out.starts_with("\x89PNG"));
  // The title holds the characters that HTML treats as markup, and the heading must show them
  // escaped.
  ProgramRun html_out = run({"--id", "1001", "-p", "1h", "--format", "html", "--title", "A & B <x>"});
  EXPECT_TRUE(html_out.out.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(html_out.out.find("<h1>A &amp; B &lt;x&gt;</h1>"), std::string::npos);

  // The parent directory does not exist and is not created. The error names the path at both
  // levels and ends with the system's own reason.
  ProgramRun missing = run({"--id", "1001", "-p", "1h", "-o", (root_ / "none/c.svg").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: Failed to write chart to " + (root_ / "none/c.svg").string() +
                             "\n\nCaused by:\n    0: Failed to write SVG to " + (root_ / "none/c.svg").string() +
                             "\n    1: No such file or directory (os error 2)\n");

  // A reader that goes away ends the run quietly.
  ProgramRun pipe = testing::run_program({"/bin/sh", "-c", "\"$0\" --id 1001 -p 1h --show-all | head -c1 >/dev/null; "
                                                           "echo \"${PIPESTATUS:-}\"", bin()});
  // The program path is passed as $0 to the shell script, which spares quoting it inside the
  // command text.
  EXPECT_EQ(pipe.exit_code, 0);
  // The shell and both commands of the pipeline share this stream, so a broken pipe message from
  // zelchart would show up here.
  EXPECT_EQ(pipe.err, "");
}

// Runs the program as an ordinary account, in a foreign user namespace, and as root with a
// reseller given. The accounts are made for the test, so ids and names are taken from them and not
// written out.
TEST_F(ZelchartProgram, OwnersResellersAndForeignNamespaces) {
  TESSORIM_REQUIRE_ROOT();
  testing::FixtureUsers users;
  testing::FixtureUser owner, other, reseller, customer;
  ASSERT_TRUE(users.add("zco", owner) && users.add("zcx", other) && users.add("zcr", reseller) &&
              users.add("zcc", customer));
  history({owner.uid, other.uid, customer.uid}, 5);
  auto as_owner = [&](std::vector<std::string> args) {
    args.insert(args.begin(), bin());
    return testing::run_as_user(owner.uid, owner.gid, args);
  };
  // An ordinary user who gives neither --id nor --user gets a chart of their own account. For root
  // the same empty command line is an error, as ErrorsPrintExactly shows.
  ProgramRun own = as_owner({"--format", "html"});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_NE(own.out.find("<title>ZEL " + std::to_string(owner.uid) + "</title>"), std::string::npos);
  EXPECT_EQ(as_owner({"--id", std::to_string(owner.uid)}).exit_code, 0);
  EXPECT_EQ(as_owner({"--user", owner.name}).exit_code, 0);
  // An account that belongs to someone else and a name that does not exist get the same answer, so
  // the reply does not reveal which names exist. A foreign server id is refused too, even though
  // the user asks for no other account.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--id", std::to_string(other.uid)}, {"--user", other.name}, {"--user", "nosuchuser"},
           {"--server-id", "elsewhere"}}) {
    ProgramRun r = as_owner(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, "Permission denied\n") << args[0];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(as_owner({"--server-id", "localhost"}).exit_code, 0);

  ProgramRun foreign = testing::run_in_foreign_userns({bin(), "--id", "0"});
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_EQ(foreign.err, "Permission denied\n");

  // The reseller sees its customers, itself and its reseller-level container.
  write(root_ / "var/lib/fakehelpers/cpapi/reseller-users.json", "[\"" + customer.name + "\", \"nosuch\"]");
  // Only the customer has history rows. The reseller's own id and the id 1000000000 above it have
  // none and still succeed, so a missing history gives an empty chart and not an error. The sum is
  // done in 64 bits, so it cannot wrap. The unknown name in the reseller's list must not disturb
  // the lookup.
  for (uint64_t id : {uint64_t(customer.uid), uint64_t(reseller.uid), uint64_t(reseller.uid) + 1000000000}) {
    ProgramRun r = run({"--id", std::to_string(id), "-r", reseller.name});
    EXPECT_EQ(r.exit_code, 0) << id << ": " << r.err;
  }
  // This runs as root, which could otherwise chart the account. Giving -r narrows the choice to
  // that reseller's accounts, and the refusal names both sides.
  ProgramRun refused = run({"--id", std::to_string(other.uid), "-r", reseller.name});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Permission denied. User with id " + std::to_string(other.uid) + " does not belong reseller `" +
                             reseller.name + "`\n");
}

TEST_F(ZelchartProgram, DomainSelection) {
  TESSORIM_REQUIRE_ROOT();
  // Domains 7 and 9 share a name but have different owners, which makes the name ambiguous until a
  // uid is given. Domain 11 has a unique name and is the one with a history row.
  testing::HistoryFixture domains;
  domains.domains = {{"localhost", 1001, 7, "example.com", "/home/a/public_html"},
                     {"localhost", 1002, 9, "example.com", "/home/b/public_html"},
                     {"localhost", 1002, 11, "other.org", "/home/b/other"}};
  DomainHistoryInsertRow d;
  d.server_id = "localhost";
  d.owner_uid = 1002;
  d.domain_id = 11;
  // Two minutes ago lies well inside the one-hour period used below, which gives the single data
  // point in the confirmation.
  d.created = now_ - 120;
  d.cpu = 1500;
  d.cpu_limit = 10000;
  domains.domain_history.push_back(d);
  history({1001}, 5, domains);

  // The message lists the owners' uids because --id is what settles the choice. The run below with
  // --id 1001 picks domain 7.
  ProgramRun several = run({"--domain", "example.com"});
  EXPECT_EQ(several.exit_code, 1);
  EXPECT_EQ(several.err,
            "'example.com' matches 2 domains, owned by uids 1001, 1002. Narrow it with --id <uid> (or --user "
            "<name>), or select the domain by name.\n");
  ProgramRun none = run({"--domain", "nosuch"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err,
            "No domain matching 'nosuch' (tried name, then docroot, then numeric id). `kolvarenix-statistics -j "
            "--with-domains` lists the domains in scope.\n");
  // One match without rows is charted empty.
  ProgramRun empty = run({"--domain", "example.com", "--id", "1001", "-p", "1h"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_TRUE(empty.out.starts_with("<svg"));
  // The 7 in the title is the domain id, which proves that the uid selected the right one of the
  // two domains with this name.
  EXPECT_NE(run({"--domain", "example.com", "--id", "1001", "-p", "1h", "--format", "html"})
                .out.find("<title>Domain example.com (7)</title>"),
            std::string::npos);
  ProgramRun rows = run({"--domain", "other.org", "-p", "1h", "--format", "png", "-o", (root_ / "d.png").string()});
  EXPECT_EQ(rows.err, "Chart written to " + (root_ / "d.png").string() + " (1 data points, format: png)\n");
  // A reseller's domain search covers only its list.
  write(root_ / "var/lib/fakehelpers/cpapi/reseller-users.json", "[]");
  // The same domain was charted just above without -r, so the failure comes from the reseller
  // restriction.
  EXPECT_EQ(run({"--domain", "other.org", "-r", "nosuchreseller"}).exit_code, 1);
  // No vexator question in domain mode.
  EXPECT_FALSE(fs::exists(root_ / "var/lib/fakehelpers/calls.log") &&
               read_file(root_ / "var/lib/fakehelpers/calls.log").find("chart-info") != std::string::npos);
}

// Checks when database usage is drawn into the CPU chart, and that a failing query for it does not
// spoil the chart.
TEST_F(ZelchartProgram, DatabaseUsageOverlay) {
  TESSORIM_REQUIRE_ROOT();
  // The 200 rows are 15 seconds apart, from now_ - 3600 to now_ - 615.
  testing::HistoryFixture vex;
  // Rows over the whole of a long range: the overlay reaches its start.
  for (int i = 0; i < 200; ++i)
    vex.vex.push_back({"localhost", now_ - 3600 + i * 15, 1001, 5.0, 100, 100, 1, 1, 1, 0});
  history({1001}, 60, vex);
  write(root_ / "etc/container/mysql-vexator.xml", "<vexator/>");
  struct Case {
    const char* reply;
    bool overlay;
  };
  // The overlay needs mode "all" and an account that is not ignored. Changing either one turns it
  // off.
  const Case cases[] = {
      {"{\"mode\":\"all\",\"ignored\":false}", true},
      {"{\"mode\":\"none\",\"ignored\":false}", false},
      {"{\"mode\":\"all\",\"ignored\":true}", false},
  };
  for (const auto& c : cases) {
    write(root_ / "var/lib/fakehelpers/vex/chart-info.json", c.reply);
    ProgramRun r = run({"--id", "1001", "-p", "1h"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Each find is compared with c.overlay, so the three cases also check that the title, the
    // legend and the blue line are absent when the overlay is off.
    EXPECT_EQ(r.out.find("CPU Usage. DB usage included") != std::string::npos, c.overlay) << c.reply;
    EXPECT_EQ(r.out.find(">database</text>") != std::string::npos, c.overlay) << c.reply;
    EXPECT_EQ(r.out.find("<polyline fill=\"none\" opacity=\"1\" stroke=\"#0000FF\"") != std::string::npos, c.overlay) << c.reply;
  }
  // A failing vexator query draws the chart of an empty vexator history,
  // without a word.
  write(root_ / "var/lib/fakehelpers/vex/chart-info.json", cases[0].reply);
  ::setenv("TZ", "UTC", 1);
  // Formats a time as the --from and --to options take it. The text is in UTC, so TZ is set to UTC
  // for the program as well, or the range would shift by the host's offset.
  auto minute = [](int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return std::string(buf);
  };
  // Two runs are compared byte for byte below. A relative period would move with the clock between
  // them, so the range is fixed. Cutting off the seconds can drop up to 59 of them, so the end is
  // set a minute ahead to stay past the last row.
  const std::vector<std::string> fixed = {"--id", "1001", "--from", minute(now_ - 3600), "--to", minute(now_ + 60)};
  // The order matters: the first run sees an empty table, the second sees none, so its query
  // fails. Everything else in the database is the same for both.
  ASSERT_TRUE(execute_sql(pool(), "DELETE FROM tessorim2_history_vex").ok());
  ProgramRun empty = run(fixed);
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history_vex").ok());
  ProgramRun failed = run(fixed);
  ::unsetenv("TZ");
  EXPECT_EQ(failed.exit_code, 0);
  EXPECT_EQ(failed.err, "");
  // The overlay title stays, so the two runs do not match merely because the overlay was dropped.
  EXPECT_NE(failed.out.find("CPU Usage. DB usage included"), std::string::npos);
  EXPECT_EQ(failed.out, empty.out);
}

// The PNG's sans-serif text is the first listed family that is installed
// (DejaVu Sans here), whatever the host's font configuration prefers.
TEST_F(ZelchartProgram, PngTextUsesTheListedSansSerifFamily) {
  TESSORIM_REQUIRE_ROOT();
  history({1001}, 30);
  // This font configuration strongly prefers a serif face for sans-serif. A PNG that followed it
  // would come out visibly different, which is what the test looks for.
  const fs::path conf = root_ / "serif.conf";
  write(conf,
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
        "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
        "  <alias binding=\"strong\"><family>sans-serif</family><prefer><family>DejaVu Serif</family></prefer></alias>\n"
        "  <cachedir>" + (root_ / "fc-cache").string() + "</cachedir>\n</fontconfig>\n");
  ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  // A fixed range gives the SVG run and the PNG run the same time labels, so the pictures can be
  // compared point by point.
  const std::vector<std::string> args = {"--id", "1001", "--from", "2026-01-01 00:00", "--to", "2026-01-01 06:00"};
  ProgramRun svg = run(args);
  std::vector<std::string> png_args = args;
  png_args.insert(png_args.end(), {"--format", "png"});
  ProgramRun png = run(png_args);
  ASSERT_EQ(svg.exit_code, 0);
  ASSERT_EQ(png.exit_code, 0);
  std::string named = svg.out;
  // The quoted name is 12 characters long, quotes included. The replacement does not contain the
  // search text, so searching again from the same position cannot loop forever.
  for (size_t at = named.find("\"sans-serif\""); at != std::string::npos; at = named.find("\"sans-serif\"", at))
    named.replace(at, 12, "\"DejaVu Sans\"");
  // Three pictures of one chart: the program's own PNG, the SVG with DejaVu Sans named outright,
  // and the SVG left to the font configuration. The environment is restored only after all three
  // are made.
  auto ours = testing::read_png(testing::chart_scratch().write("ours.png", png.out));
  auto dejavu = testing::rasterise_svg(named, "named");
  auto serif = testing::rasterise_svg(svg.out, "serif");
  ::unsetenv("FONTCONFIG_FILE");
  ::unsetenv("TZ");
  ASSERT_TRUE(ours && dejavu && serif);
  // Counts colour values, not pixels, that differ by more than 24, so small rounding differences
  // pass. Pictures of different size give the largest size_t, which cannot be taken for a match.
  auto differing = [](const testing::Picture& a, const testing::Picture& b) {
    if (a.width != b.width || a.height != b.height) return size_t(-1);
    size_t n = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i) n += std::abs(int(a.rgb[i]) - int(b.rgb[i])) > 24 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(differing(*ours, *dejavu), 0u);
  // The counter-check: if the configuration had no effect, the serif picture would match too, and
  // the comparison above would prove nothing.
  EXPECT_GT(differing(*ours, *serif), 100u);
}

// ---- every backend ----

// The account chart with its database-usage overlay and a domain chart of
// one fixture come out byte for byte the same on all three backends.
TEST(ZelchartBackends, TheSameChartEverywhere) {
  const int64_t start = 1704412800;  // 2024-01-05 00:00 UTC
  testing::HistoryFixture f;
  f.domains = {{"localhost", 1001, 7, "example.com", "/home/a/public_html"}};
  for (int i = 0; i < 240; ++i) {
    HistoryInsertRow r;
    r.server_id = "localhost";
    r.id = 1001;
    // The 240 rows run from start + 60 to start + 14400. The range ends at start + 14400 and
    // leaves its end out, so the last row is dropped and 239 remain.
    r.created = start + 60 * (i + 1);
    r.cpu = 1234 + 37 * (i % 17);
    r.cpu_limit = 10000;
    // Six rows carry faults, at i = 3, 44, 85, 126, 167 and 208, so the overlay fault style has
    // something to draw.
    r.cpu_fault = i % 41 == 3 ? 2 : 0;
    r.mem = 1000 + i;
    r.mem_limit = 4000;
    r.io = 1024 * (i % 9);
    r.io_limit = 8192;
    r.nproc = 3 + i % 4;
    r.lnproc = 50;
    f.history.push_back(r);
    DomainHistoryInsertRow d;
    // Copies the usage part that both row types share, so the domain chart gets the same figures
    // as the account chart. Server, owner and domain are not shared and are set after it.
    static_cast<HistoryUsage&>(d) = r;
    d.server_id = "localhost";
    d.owner_uid = 1001;
    d.domain_id = 7;
    f.domain_history.push_back(d);
    // These rows sit half a minute into each step, from start + 30 to start + 14370, so all 240
    // fall inside the range and none lands on its edge.
    f.vex.push_back({"localhost", start + 60 * i + 30, 1001, 3.5 + (i % 5), 2048.0 * (i % 3), 512, 1, 1, 1, 0});
  }
  chart::ChartOptions o;
  o.from = start;
  o.to = start + 4 * 3600;
  o.width = 550;
  o.height = 120;
  o.db_usage_mode = "all";
  o.fault_style = chart::FaultStyle::overlay;
  std::vector<std::string> account, domain;
  std::vector<size_t> vex_counts;
  // Each backend gets its own scratch database with the same fixture. The charts are rendered in
  // this process, so a difference between them can only come from the rows that were read back.
  for (DbKind kind : {DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql}) {
    testing::ScratchDb db(kind);
    TESSORIM_REQUIRE_DB(db);
    ASSERT_TRUE(testing::create_history_schema(db.pool()).ok());
    ASSERT_TRUE(testing::write_history_fixture(db.pool(), f).ok());
    chart::ChartRows rows, drows;
    auto read = zelchart::fetch_account_rows(db.pool(), 1001, "localhost", o.from, o.to, rows);
    auto vex = history::query_vex_chart_rows(db.pool(), 1001, "localhost", o.from, o.to);
    auto dread = zelchart::fetch_domain_rows(db.pool(), 1001, 7, "localhost", o.from, o.to, drows);
    ASSERT_TRUE(read.ok() && vex.ok() && dread.ok());
    EXPECT_EQ(rows.size(), 239u);  // the last row ends at the exclusive end
    vex_counts.push_back(vex.value().size());
    auto svg = chart::render_svg_chart(rows, vex.value(), o);
    chart::ChartOptions d = o;
    // The domain chart is drawn without database usage and gets no such rows. The copy keeps the
    // account options unchanged for the next backend.
    d.db_usage_mode = "none";
    auto dsvg = chart::render_svg_chart(drows, {}, d);
    ASSERT_TRUE(svg.ok() && dsvg.ok());
    account.push_back(svg.value());
    domain.push_back(dsvg.value());
  }
  EXPECT_EQ(vex_counts, (std::vector<size_t>{240, 240, 240}));
  // Guards against a comparison of charts that ignore their input: with the same usage figures,
  // the overlay must still make the account chart differ from the domain chart.
  EXPECT_NE(account[0], domain[0]);
  EXPECT_NE(account[0].find("stroke=\"#0000FF\""), std::string::npos);
  // The first entry is the SQLite chart and serves as the reference for the other two.
  for (size_t i = 1; i < account.size(); ++i) {
    EXPECT_EQ(account[i], account[0]) << i;
    EXPECT_EQ(domain[i], domain[0]) << i;
  }
}

}  // namespace
}  // namespace tessorim
