// Test support for kolvarenix-statistics as a program: a simulated root
// with the stand-in helpers and vexctl, the settings file, the report's
// SQLite database with its tables, and runs of the program as root or as
// nobody.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/history_fixture.hpp"
#include "tests/support/run_as.hpp"

namespace tessorim::testing {

namespace fs = std::filesystem;

inline constexpr uint32_t kNobody = 65534;

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The document with its timestamp replaced by N, or the output unchanged
// when it is not one line holding one.
inline std::string shape(const std::string& out) {
  static const std::regex ts("\"timestamp\":[0-9]+,");
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) return "not one line: " + out;
  return std::regex_replace(out.substr(0, out.size() - 1), ts, "\"timestamp\":N,");
}

class StatisticsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORIM_REQUIRE_ROOT();
    std::string tmpl = (fs::temp_directory_path() / "tessorim-stats-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
    // The daemon makes the database file (a report makes none); ordinary
    // callers need to open it too.
    fs::create_directories(root_ / "var/zel");
    ::chmod((root_ / "var/zel").c_str(), 0777);
    settings("db_type=sqlite\nserver_id=web1\nenv=testing\n");
    const std::string testing_dir = std::string(TESSORIM_TEST_BUILD_DIR) + "/testing";
    ASSERT_EQ(run_program({testing_dir + "/helpers/install-fake-helpers", root_.string()}).exit_code, 0);
    ASSERT_EQ(run_program({"/bin/sh", testing_dir + "/vexmon/install-vexmon", root_.string()}).exit_code, 0);
    // The tables, as the daemon creates them before any report reads them.
    write_history(HistoryFixture{});
    ::chmod((root_ / "var/zel/tessorim2.db").c_str(), 0666);
    fs::remove(vexctl_calls());
  }
  void TearDown() override {
    ::unsetenv("TESSORIM_ROOT");
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Writes fixture rows into the report's SQLite database.
  void write_history(const HistoryFixture& fixture) {
    auto pool = connect_pool_url(DbKind::Sqlite, (root_ / "var/zel/tessorim2.db").string());
    ASSERT_TRUE(pool.ok()) << pool.error().display();
    auto written = write_history_fixture(pool.value(), fixture);
    pool.value().close();
    ASSERT_TRUE(written.ok()) << written.error().display();
  }

  void settings(const std::string& text) {
    write_file(root_ / "etc/sysconfig/tessorim2", text);
    ::chmod((root_ / "etc/sysconfig/tessorim2").c_str(), 0644);
  }
  void vexctl_mode(const std::string& mode) { write_file(root_ / "var/lib/fakevexctl/mode", mode + "\n"); }
  fs::path vexctl_calls() const { return root_ / "var/lib/fakevexctl/calls.log"; }
  std::string program() const { return std::string(TESSORIM_TEST_BUILD_DIR) + "/bin/kolvarenix-statistics"; }
  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), program());
    return args;
  }
  ProgramRun tool(std::vector<std::string> args) const { return run_program(argv(std::move(args))); }
  // As nobody, with the simulated root passed on through the environment.
  ProgramRun as_nobody(std::vector<std::string> args) const {
    auto full = argv(std::move(args));
    full.insert(full.begin(), {"/usr/bin/env", "TESSORIM_ROOT=" + root_.string()});
    return run_as_user(kNobody, kNobody, full);
  }

  fs::path root_;
};

}  // namespace tessorim::testing
