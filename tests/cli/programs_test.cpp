// What every program of the tools' frame does alike, each run for real on
// a simulated root: a document that does not get out is an error, and a
// host without a database file keeps having none.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/engine/db_pool.hpp"
#include "db/migrations/create_tables.hpp"
#include "tests/db/backend_fixture.hpp"
#include "tests/support/history_fixture.hpp"
#include "tests/support/run_as.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORIM_REQUIRE_ROOT();
    fs::create_directories(root_ / "var/zel");
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
    // Settings of a host on SQLite; bursting available, so its tools get
    // past their gate.
    write("etc/sysconfig/tessorim2", "db_type=sqlite\nserver_id=web1\nenv=testing\n");
    write("opt/kolvarenix/flags/enabled-flags.d/burstable-limits.flag", "");
    write("etc/redhat-release", "Simulated Linux release 8.6\n");
    write("etc/os-release", "ID=\"simlinux\"\n");
  }
  void TearDown() override {
    ::unsetenv("TESSORIM_ROOT");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const std::string& rel, const std::string& text) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string bin(const std::string& program) {
    return std::string(TESSORIM_TEST_BUILD_DIR) + "/bin/" + program;
  }
  // The program with its standard output on `out` (a shell redirection).
  static ProgramRun run_to(const std::string& out, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" >" + out, "sh"});
    return testing::run_program(argv);
  }

  fs::path root_ = fs::temp_directory_path() / testing::unique_name("tessorim-programs-");
};

TEST_F(Programs, ADocumentThatDoesNotGetOutIsAnError) {
  // The database the daemon would have made, with its tables.
  {
    auto pool = connect_pool_url(DbKind::Sqlite, (root_ / "var/zel/tessorim2.db").string());
    ASSERT_TRUE(pool.ok()) << pool.error().display();
    ASSERT_TRUE(testing::write_history_fixture(pool.value(), testing::HistoryFixture{}).ok());
    ASSERT_TRUE(create_bursting_events_table(pool.value()).ok());
    pool.value().close();
  }
  // Each run writes its document (the tool's own, or its help where a run
  // prints none) and ends with status 0 when standard output takes it.
  // The chart tools name what they were writing.
  struct Case {
    std::vector<std::string> argv;
    std::string message = "Failed to write to standard output";
  };
  const std::vector<Case> cases = {
      {{bin("kolvarenix-statistics"), "-j"}},
      {{bin("kolvarenix-top"), "-j"}},
      {{bin("kolvarenix-statsnotifier"), "--json", "--id", "0"}},
      {{bin("zel-create-db"), "--print-sql"}},
      {{bin("zel-bursting-info"), "--from", "2024-01-01"}},
      {{bin("zel-bursting-cleanup"), "--help"}},
      {{bin("zelchart"), "--id", "1001", "--period", "1h"}, "Failed to write SVG to stdout"},
      {{bin("dbvexchart"), "-u", "root", "--period", "1h"}, "Failed to write SVG to stdout"},
      {{bin("tessorim-burstwatcher"), "--help"}},
  };
  ASSERT_EQ(cases.size(), 9u);  // every program but the daemon
  for (const Case& c : cases) {
    const std::vector<std::string>& argv = c.argv;
    const std::string name = fs::path(argv[0]).filename().string() + " " + argv[1];
    ProgramRun fine = testing::run_program(argv);
    ASSERT_EQ(fine.exit_code, 0) << name << ": " << fine.err;
    ASSERT_FALSE(fine.out.empty()) << name;

    ProgramRun full = run_to("/dev/full", argv);
    EXPECT_EQ(full.exit_code, 1) << name;
    EXPECT_EQ(full.err, "Error: " + c.message + "\n\nCaused by:\n    No space left on device (os error 28)\n") << name;
  }
}

TEST_F(Programs, NoToolMakesADatabaseFileWhereThereIsNone) {
  const fs::path db = root_ / "var/zel/tessorim2.db";
  // Each in its own error form, with the operating system's reason.
  const std::vector<std::vector<std::string>> cases = {
      {bin("zelchart"), "--id", "1001", "-o", (root_ / "c.svg").string()},
      {bin("dbvexchart"), "-u", "root", "-o", (root_ / "v.svg").string()},
      {bin("zel-bursting-info")},
      {bin("zel-bursting-cleanup")},
  };
  for (const std::vector<std::string>& argv : cases) {
    ProgramRun r = testing::run_program(argv);
    EXPECT_EQ(r.exit_code, 1) << argv[0];
    EXPECT_TRUE(r.err.starts_with("Error: Failed to connect to database")) << r.err;
    EXPECT_TRUE(r.err.ends_with("unable to open database file: No such file or directory (os error 2)\n")) << r.err;
    EXPECT_FALSE(fs::exists(db)) << argv[0];
  }
  // The report says it in its one document.
  ProgramRun report = testing::run_program({bin("kolvarenix-statistics"), "-j"});
  EXPECT_EQ(report.exit_code, 0);
  EXPECT_NE(report.out.find(R"("result":"Failed to connect to database")"), std::string::npos) << report.out;
  EXPECT_FALSE(fs::exists(db));
}

}  // namespace
}  // namespace tessorim
