// The bursting-history tools: the interval pairing and table in process,
// the trimming and the report's statement on all three backends, and both
// programs on a simulated root (SQLite) as root, as an ordinary user and in
// a foreign user namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/bursting/interval_report.hpp"
#include "core/config.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/queries/bursting_events.hpp"
#include "tests/db/backend_fixture.hpp"
#include "tests/support/run_as.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using namespace bursting;
using testing::ProgramRun;
using testing::ScratchDb;

// Sets TZ for the scope of a test.
class TimeZone {
 public:
  // tzset makes the C library reread TZ, so local-time formatting in this process follows the new
  // zone at once. Without it an earlier zone could stay in effect.
  explicit TimeZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Leaving the scope removes TZ altogether instead of putting an earlier value back, so tests
  // that run later in this process see the system default zone.
  ~TimeZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

// Each case gives the stored events, ordered by container and then time, and the intervals they
// must pair into. Walking them in order, a 1 opens an interval if none is open and another value
// closes the open one. The repeated start at 1200 in the fourth case therefore changes nothing,
// and 1100 to 1300 comes out as one interval.
TEST(BurstIntervals, PairingFollowsTheEventOrder) {
  struct Case {
    const char* what;
    std::vector<StoredBurstEvent> events;
    std::vector<BurstingInterval> intervals;
  };
  // The window bounds. A start before F is clipped to F, and an interval still open after a
  // container's last event is closed at T: a lone start at 900 becomes 1000 to 2000.
  const int64_t F = 1000, T = 2000;
  const Case cases[] = {
      {"nothing", {}, {}},
      {"started before the window, nothing in it", {{7, 900, 1}}, {{7, F, T}}},
      {"stopped before the window", {{7, 900, 0}}, {}},
      {"started twice, stopped once", {{7, 1100, 1}, {7, 1200, 1}, {7, 1300, 0}}, {{7, 1100, 1300}}},
      {"stopped twice", {{7, 1100, 1}, {7, 1200, 0}, {7, 1300, 0}}, {{7, 1100, 1200}}},
      {"a first stop with nothing open", {{7, 1100, 0}, {7, 1200, 1}}, {{7, 1200, T}}},
      {"any type but 1 stops", {{7, 1100, 1}, {7, 1150, 2}}, {{7, 1100, 1150}}},
      {"events on both bounds", {{7, F, 1}, {7, T, 0}}, {{7, F, T}}},
      {"two containers", {{7, 900, 1}, {7, 1500, 0}, {8, 1600, 1}}, {{7, F, 1500}, {8, 1600, T}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pair_burst_intervals(c.events, F, T), c.intervals) << c.what;
  // A reversed window still pairs (the command refuses it before asking).
  EXPECT_EQ(pair_burst_intervals({{7, 900, 1}}, 2000, 1000), (std::vector<BurstingInterval>{{7, 2000, 1000}}));
}

// Rendering goes through local time, so the zone is pinned to UTC before any expected text is
// compared.
TEST(BurstIntervals, TableLayout) {
  TimeZone utc("UTC");
  const int64_t t0 = 1709644029;  // 2024-03-05 13:07:09
  // The offsets are seconds after 13:07:09: 751 is 12 min 31 s and gives 13:19:40, 2271 is 37 min
  // 51 s and gives 13:45:00, and 3600 gives 14:07:09.
  std::vector<BurstingInterval> three = {{1001, t0, t0 + 751}, {1001, t0 + 2271, t0 + 3600}, {1002, t0, t0 + 3600}};
  EXPECT_EQ(render_interval_table(three),
            "┌──────┬────────────────────────────┬────────────────────────────┐\n"
            "│ ID   ┆ From                       ┆ To                         │\n"
            "╞══════╪════════════════════════════╪════════════════════════════╡\n"
            "│ 1001 ┆ 2024-03-05 13:07:09.000000 ┆ 2024-03-05 13:19:40.000000 │\n"
            "│ 1001 ┆ 2024-03-05 13:45:00.000000 ┆ 2024-03-05 14:07:09.000000 │\n"
            "│ 1002 ┆ 2024-03-05 13:07:09.000000 ┆ 2024-03-05 14:07:09.000000 │\n"
            "└──────┴────────────────────────────┴────────────────────────────┘");
  // With no intervals the headings and frame are still drawn, and each column is only as wide as
  // its heading.
  EXPECT_EQ(render_interval_table({}),
            "┌────┬──────┬────┐\n"
            "│ ID ┆ From ┆ To │\n"
            "╞════╪══════╪════╡\n"
            "└────┴──────┴────┘");
  // On a narrow terminal the columns shrink and wrap; a table that fits
  // keeps its widths.
  std::string narrow = render_interval_table(three, 40);
  std::istringstream lines(narrow);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. A box-drawing
    // character takes three bytes but adds one, so the sum is a count of characters, which is what
    // a terminal width limits.
    for (unsigned char ch : line) chars += (ch & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_LE(chars, 40u) << line;
    ++count;
  }
  // The unwrapped table has seven lines, so more than eight shows that cells were really wrapped
  // rather than cut off.
  EXPECT_GT(count, 8);
  EXPECT_EQ(render_interval_table(three, 200), render_interval_table(three));
  // One day before the epoch: times below zero must format like others. The next check uses a
  // value too large for a calendar date, which becomes a dash instead of an error.
  EXPECT_EQ(format_event_time(-86400), "1969-12-31 00:00:00.000000");
  EXPECT_EQ(format_event_time(INT64_MAX), "-");
  EXPECT_NE(render_interval_table({{-5, 0, 0}}).find("│ -5 ┆"), std::string::npos);
}

TEST(BurstIntervals, StatementBindsEveryValue) {
  // A space, a quote or a non-ASCII letter in the server id is refused while the statement is
  // being built, so no SQL exists for such an id.
  for (const char* bad : {"", "a b", "x' OR '1'='1", "ümlaut"})
    EXPECT_EQ(build_bursting_events_query(DbKind::Sqlite, bad, 1, 2, std::nullopt).error(), kInvalidServerId) << bad;
  // With a container id the PostgreSQL statement has eight placeholders. The first half of the
  // UNION uses $1 to $4 for server, both bounds and id, and the last one, $8, is the server again
  // in the outer condition of the second half. The count of params must match this numbering.
  auto pg = build_bursting_events_query(DbKind::Postgresql, "srv-1.a_b", 100, 200, 1001u);
  ASSERT_TRUE(pg.ok());
  EXPECT_EQ(pg.value().params.size(), 8u);
  EXPECT_NE(pg.value().sql.find("WHERE server_id = $1 AND timestamp >= $2 AND timestamp <= $3 AND zel_id = $4 UNION"),
            std::string::npos)
      << pg.value().sql;
  EXPECT_TRUE(pg.value().sql.ends_with("WHERE b.server_id = $8) AS combined ORDER BY zel_id, timestamp"));
  // The server id may travel only as a parameter; finding its text in the SQL would mean it had
  // been pasted in.
  EXPECT_EQ(pg.value().sql.find("srv-1"), std::string::npos);
  // Without a container id its conditions and their values drop out, which leaves six parameters.
  // The derived table's alias is written without AS here, unlike the PostgreSQL text above.
  auto my = build_bursting_events_query(DbKind::Mysql, "localhost", 100, 200, std::nullopt);
  ASSERT_TRUE(my.ok());
  EXPECT_EQ(my.value().params.size(), 6u);
  EXPECT_TRUE(my.value().sql.ends_with(") combined ORDER BY zel_id, timestamp"));
}

// ---- every backend ----

class BurstingBackend : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    TESSORIM_REQUIRE_DB(db_);
    ASSERT_TRUE(create_bursting_events_table(db_.pool()).ok());
  }
  // The values are pasted straight into the statement, so server has to be a plain name without
  // quotes.
  void event(const std::string& server, int64_t id, int64_t ts, int type) {
    ASSERT_TRUE(execute_sql(db_.pool(), "INSERT INTO tessorim2_bursting_events (server_id, zel_id, timestamp, "
                                        "event_type) VALUES ('" + server + "', " + std::to_string(id) + ", " +
                                            std::to_string(ts) + ", " + std::to_string(type) + ")")
                    .ok());
  }
  // Returns the timestamps that are left for one container, in ascending order. The tests compare
  // whole vectors, so both a missing and a surplus row show up. The driver hands values over as
  // text, hence the conversion.
  std::vector<int64_t> stamps(const std::string& server, int64_t id) {
    auto rows = fetch_rows(db_.pool(),
                           "SELECT timestamp FROM tessorim2_bursting_events WHERE server_id = '" + server +
                               "' AND zel_id = " + std::to_string(id) + " ORDER BY timestamp",
                           {});
    std::vector<int64_t> out;
    for (const auto& r : rows.value()) out.push_back(std::stoll(r[0].second));
    return out;
  }
  ScratchDb db_{GetParam()};
};

// Trimming must leave each container's newest event at or before the cutoff, because the report
// needs it to know the state in which a later window opens. At cutoff 25 container 1 loses 10 but
// keeps 20, container 3 loses 10 and keeps 25, which lies on the cutoff itself, and container 2
// has only later events. That makes two deletions.
TEST_P(BurstingBackend, TrimmingKeepsEachContainersAnchor) {
  for (int64_t ts : {10, 20, 30}) event("srv", 1, ts, ts == 20 ? 0 : 1);
  for (int64_t ts : {40, 50}) event("srv", 2, ts, 1);
  for (int64_t ts : {10, 25}) event("srv", 3, ts, 1);
  for (int64_t ts : {5, 10}) event("other", 1, ts, 1);
  auto deleted = cleanup_bursting_events(db_.pool(), "srv", 25);
  ASSERT_TRUE(deleted.ok()) << deleted.error().display();
  EXPECT_EQ(deleted.value(), 2u);
  EXPECT_EQ(stamps("srv", 1), (std::vector<int64_t>{20, 30}));
  EXPECT_EQ(stamps("srv", 2), (std::vector<int64_t>{40, 50}));
  EXPECT_EQ(stamps("srv", 3), (std::vector<int64_t>{25}));
  EXPECT_EQ(stamps("other", 1), (std::vector<int64_t>{5, 10}));
  // A second run with the same cutoff finds only anchors and newer events, so it deletes nothing.
  EXPECT_EQ(cleanup_bursting_events(db_.pool(), "srv", 25).value(), 0u);
  // The quoted text is compared as an ordinary server name that matches no row. Had it become part
  // of the SQL, its OR could have reached the other server's events, which are checked next.
  EXPECT_EQ(cleanup_bursting_events(db_.pool(), "x' OR '1'='1", 1000).value(), 0u);
  EXPECT_EQ(stamps("other", 1), (std::vector<int64_t>{5, 10}));
}

TEST_P(BurstingBackend, ReportReadsTheWindowAndTheLastEventBeforeIt) {
  event("srv", 1001, 900, 1);   // running when the window opens
  event("srv", 1001, 1500, 0);
  event("srv", 1002, 800, 1);   // older than the last one before the window
  event("srv", 1002, 850, 0);
  event("srv", 1003, 1200, 1);  // still running when it closes
  event("other", 1001, 1100, 1);
  // Four events are expected: 900 and 1500 for 1001, 850 for 1002, and 1200 for 1003. The one at
  // 800 is superseded by 850, and the other server's event is left out.
  auto events = load_bursting_events(db_.pool(), "srv", 1000, 2000, std::nullopt);
  ASSERT_TRUE(events.ok()) << events.error().display();
  EXPECT_EQ(events.value().size(), 4u);
  // 1002 yields no interval, since its last event before the window is a stop. 1001 is clipped to
  // start at 1000, and 1003 is closed at 2000.
  EXPECT_EQ(pair_burst_intervals(events.value(), 1000, 2000),
            (std::vector<BurstingInterval>{{1001, 1000, 1500}, {1003, 1200, 2000}}));
  auto one = load_bursting_events(db_.pool(), "srv", 1000, 2000, 1003u);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(pair_burst_intervals(one.value(), 1000, 2000), (std::vector<BurstingInterval>{{1003, 1200, 2000}}));
}

INSTANTIATE_TEST_SUITE_P(AllBackends, BurstingBackend,
                         ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql), testing::BackendName());

// ---- the programs on a simulated root ----

class BurstingPrograms : public ::testing::Test {
 protected:
  // Runs for each test on a fresh directory. The root has to be open to other users (0755),
  // because one test starts the programs as uid 65534, and TESSORIM_ROOT must be set before a pool
  // is opened or a program is run.
  void SetUp() override {
    fs::create_directories(root_ / "var/zel");
    fs::create_directories(root_ / "etc/sysconfig");
    ::chmod(root_.c_str(), 0755);
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Puts in place the flag file and the release files that the programs look for. Without this
  // call they stop with the message about an unsupported environment, so tests of later stages
  // call it first.
  void open_gate() {
    write(root_ / "opt/kolvarenix/flags/enabled-flags.d/burstable-limits.flag", "");
    write(root_ / "etc/redhat-release", "Rocky Linux release 8.6 (Green Obsidian)\n");
    write(root_ / "etc/os-release", "ID=\"rocky\"\n");
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Each call opens a new pool from the default configuration, which keeps no connection of the
  // test open while a program works on the database.
  DbPool pool() { return std::move(connect_pool(default_config())).value(); }
  void make_table() { ASSERT_TRUE(create_bursting_events_table(pool()).ok()); }
  // SQLite's strftime reads the text as UTC. The programs read --from and --to in their local
  // zone, so the two agree only when TZ is UTC.
  void event(int64_t id, const std::string& when, int type, const std::string& server = "localhost") {
    ASSERT_TRUE(execute_sql(pool(), "INSERT INTO tessorim2_bursting_events (server_id, zel_id, timestamp, event_type) "
                                    "VALUES ('" + server + "', " + std::to_string(id) + ", strftime('%s', '" + when +
                                        "'), " + std::to_string(type) + ")")
                    .ok());
  }
  // Counts the rows of all servers, so a deletion that strays to another server changes the number
  // too.
  int64_t rows() { return fetch_i64(pool(), "SELECT COUNT(*) FROM tessorim2_bursting_events").value(); }
  std::string bin(const std::string& name) const { return std::string(TESSORIM_TEST_BUILD_DIR) + "/bin/" + name; }
  ProgramRun run(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), bin(name));
    return testing::run_program(args);
  }

  fs::path root_ = fs::temp_directory_path() / testing::unique_name("tessorim-bursting-");
};

TEST_F(BurstingPrograms, BothRefuseWithoutTheGate) {
  for (const char* tool : {"zel-bursting-info", "zel-bursting-cleanup"}) {
    // Even --help and an unknown option get the refusal with exit code 1, which shows that the
    // gate is checked before the command line is parsed.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"--bogus"}}) {
      ProgramRun r = run(tool, args);
      EXPECT_EQ(r.exit_code, 1) << tool;
      EXPECT_EQ(r.err, "Bursting Limits feature is not supported in current environment\n") << tool;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(BurstingPrograms, CommandLinesAndTheMissingTable) {
  open_gate();
  ProgramRun help = run("zel-bursting-info", {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Utility for displaying bursting limits statistics"), std::string::npos);
  EXPECT_NE(help.out.find("Usage: zel-bursting-info [OPTIONS]"), std::string::npos);
  EXPECT_NE(help.out.find("Server ID for central database, default \"localhost\""), std::string::npos);
  // The rows are overuse intervals, not the moments limits were raised.
  EXPECT_NE(help.out.find("ran at or above its normal limits"), std::string::npos) << help.out;
  ProgramRun chelp = run("zel-bursting-cleanup", {"--help"});
  EXPECT_EQ(chelp.exit_code, 0);
  EXPECT_NE(chelp.out.find("Utility for trimming bursting limits history"), std::string::npos);
  EXPECT_EQ(run("zel-bursting-info", {"--bogus"}).exit_code, 2);
  // 4294967296 is 2^32, one more than a 32-bit unsigned id can hold. It counts as a usage error
  // with code 2, unlike the code 1 of a failure at run time.
  EXPECT_EQ(run("zel-bursting-info", {"--id", "4294967296"}).exit_code, 2);
  EXPECT_EQ(run("zel-bursting-cleanup", {"--id", "1"}).exit_code, 2);
  // The checks above need no privileges and run for everyone; from here on the programs must get
  // past their check of the caller.
  if (::geteuid() != 0) GTEST_SKIP() << "the rest runs as root";
  const std::string missing =
      "Table \"tessorim2_bursting_events\" does not exist in the database\n"
      "Enable Bursting Limits feature to create the table\n";
  // A database without the table (the tools make no database file).
  ASSERT_TRUE(fetch_i64(pool(), "SELECT 1").ok());
  for (const char* tool : {"zel-bursting-info", "zel-bursting-cleanup"}) {
    ProgramRun r = run(tool, {});
    EXPECT_EQ(r.exit_code, 1) << tool;
    EXPECT_EQ(r.err, missing) << tool;
  }
}

TEST_F(BurstingPrograms, InfoPrintsTheWindowAndCleanupTrims) {
  TESSORIM_REQUIRE_ROOT();
  open_gate();
  make_table();
  ::setenv("TZ", "UTC", 1);
  event(1001, "2024-03-05 11:00:00", 1);
  event(1001, "2024-03-05 12:00:00", 0);
  event(1001, "2024-03-05 13:07:09", 1);
  event(1001, "2024-03-05 13:19:40", 0);
  event(1001, "2024-03-05 13:45:00", 1);
  event(1002, "2024-03-05 12:30:00", 1);
  event(1002, "2024-03-05 12:10:00", 1, "other");
  // The window opens exactly on a start event of 1001, which has to be included. 1002 started at
  // 12:30 and never stopped, so its row spans the whole window.
  ProgramRun info = run("zel-bursting-info", {"--from", "2024-03-05 13:07:09", "--to", "2024-03-05 14:07:09"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(info.out,
            "┌──────┬────────────────────────────┬────────────────────────────┐\n"
            "│ ID   ┆ From                       ┆ To                         │\n"
            "╞══════╪════════════════════════════╪════════════════════════════╡\n"
            "│ 1001 ┆ 2024-03-05 13:07:09.000000 ┆ 2024-03-05 13:19:40.000000 │\n"
            "│ 1001 ┆ 2024-03-05 13:45:00.000000 ┆ 2024-03-05 14:07:09.000000 │\n"
            "│ 1002 ┆ 2024-03-05 13:07:09.000000 ┆ 2024-03-05 14:07:09.000000 │\n"
            "└──────┴────────────────────────────┴────────────────────────────┘\n");

  // On a terminal 40 columns wide no line is wider.
  const std::string pty =
      "import fcntl, os, pty, struct, subprocess, sys, termios\n"
      "m, s = pty.openpty()\n"
      "fcntl.ioctl(s, termios.TIOCSWINSZ, struct.pack('HHHH', 24, 40, 0, 0))\n"
      "p = subprocess.Popen(sys.argv[1:], stdout=s)\n"
      "os.close(s)\n"
      "out = b''\n"
      "while True:\n"
      "    try:\n"
      "        b = os.read(m, 65536)\n"
      "    except OSError:\n"
      "        break\n"
      "    if not b:\n"
      "        break\n"
      "    out += b\n"
      "p.wait()\n"
      "sys.stdout.write(out.decode())\n";
  // Python opens a pseudo-terminal, sets it to 24 rows and 40 columns and gives it to the program
  // as stdout. It closes its own copy of that end, so that reading fails or ends once the program
  // has exited and the loop can stop.
  ProgramRun narrow = testing::run_program({"/usr/bin/python3", "-c", pty, bin("zel-bursting-info"), "--from",
                                            "2024-03-05 13:07:09", "--to", "2024-03-05 14:07:09"});
  std::istringstream lines(narrow.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // The terminal layer turns each newline into a carriage return and a newline; the leftover
    // return would otherwise count as a character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t chars = 0;
    for (unsigned char ch : line) chars += (ch & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_LE(chars, 40u) << line;
    ++count;
  }
  EXPECT_GT(count, 7) << narrow.out;

  // The times parse well, so this is a run-time failure with code 1, and the message gives both as
  // epoch seconds: 14:00 UTC is 1709647200 and 13:00 is 3600 less.
  ProgramRun reversed = run("zel-bursting-info", {"--from", "2024-03-05 14:00", "--to", "2024-03-05 13:00"});
  EXPECT_EQ(reversed.exit_code, 1);
  EXPECT_EQ(reversed.err, "Error: --from (1709647200) must not be later than --to (1709643600)\n");
  ProgramRun bad_id = run("zel-bursting-info", {"--server-id", "a b"});
  EXPECT_EQ(bad_id.exit_code, 1);
  EXPECT_EQ(bad_id.err, "Error: invalid server_id: must contain only alphanumeric characters, dots, underscores, or "
                        "hyphens\n");
  ProgramRun none = run("zel-bursting-info", {"--from", "2020-01-01", "--to", "2020-01-02"});
  EXPECT_EQ(none.out, "┌────┬──────┬────┐\n│ ID ┆ From ┆ To │\n╞════╪══════╪════╡\n└────┴──────┴────┘\n");

  // Unlike the info program, cleanup accepts such a server id. It matches no server, so the run
  // succeeds and all seven rows stay.
  ProgramRun injected = run("zel-bursting-cleanup", {"--server-id", "x' OR '1'='1"});
  EXPECT_EQ(injected.exit_code, 0);
  EXPECT_EQ(rows(), 7);
  // Before 13:00 container 1001 has events at 11:00 and 12:00, and only the older one goes. The
  // 12:30 event of 1002 is its sole one and stays as its anchor.
  ProgramRun cleaned = run("zel-bursting-cleanup", {"--to", "2024-03-05 13:00"});
  EXPECT_EQ(cleaned.exit_code, 0) << cleaned.err;
  EXPECT_EQ(cleaned.out + cleaned.err, "");
  EXPECT_EQ(rows(), 6);  // 1001 keeps 12:00 and later; 1002 and the other server untouched
  EXPECT_EQ(run("zel-bursting-cleanup", {"--to", "2024-03-05 13:00"}).exit_code, 0);
  EXPECT_EQ(rows(), 6);

  ::setenv("TZ", "Europe/Berlin", 1);
  // Berlin clocks jump from 02:00 to 03:00 on that day, so 02:30 does not exist. The program must
  // stop before deleting anything, which the unchanged row count confirms.
  ProgramRun gap = run("zel-bursting-cleanup", {"--to", "2024-03-31 02:30"});
  EXPECT_EQ(gap.exit_code, 1);
  EXPECT_EQ(gap.err, "Error: Ambiguous local time\n");
  EXPECT_EQ(rows(), 6);
  ::unsetenv("TZ");
}

// The gate is open and the table exists, so neither of those can be the reason for a refusal here;
// only the caller's identity is left.
TEST_F(BurstingPrograms, CallersOtherThanHostRoot) {
  TESSORIM_REQUIRE_ROOT();
  open_gate();
  make_table();
  // An unreadable settings file would fail the run: the refusals come first.
  write(root_ / "etc/sysconfig/tessorim2", "interval=0\n");
  ProgramRun other = testing::run_as_user(65534, 65534, {bin("zel-bursting-info"), "--id", "1002"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.err, "Permission denied\n");
  ProgramRun cleanup = testing::run_as_user(65534, 65534, {bin("zel-bursting-cleanup")});
  EXPECT_EQ(cleanup.exit_code, 1);
  EXPECT_EQ(cleanup.err, "Permission denied\n");
  // Being in a foreign user namespace must lead to the same refusal as being an ordinary user,
  // whatever the caller's uid looks like from inside.
  for (const char* tool : {"zel-bursting-info", "zel-bursting-cleanup"}) {
    ProgramRun ns = testing::run_in_foreign_userns({bin(tool)});
    EXPECT_EQ(ns.exit_code, 1) << tool;
    EXPECT_EQ(ns.err, "Permission denied\n") << tool;
  }
}

}  // namespace
}  // namespace tessorim
