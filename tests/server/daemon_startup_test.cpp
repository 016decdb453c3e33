// Start-up pieces in process: the kernel-list check, the plugin settings
// directory, the database start-up's events and refusals, the log
// destinations and the stop signal's handler body.
#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon_test_support.hpp"
#include "server/db_startup.hpp"
#include "server/log_setup.hpp"
#include "server/signals.hpp"
#include "server/start_daemon.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::TempDir;

// The outcome of reading the list becomes either a message or nullopt, where nullopt means the
// start may go on. Versions 4 and 5 sit on the two sides of the limit, so 4 is refused and 5
// passes.
TEST(KernelListCheck, MessagesForOldMissingAndUnreadableLists) {
  ProcZelReading v4;
  v4.version = 4;
  EXPECT_EQ(kernel_list_problem(Result<ProcZelReading>(v4)), "ZEL version 4 <= 4; please update");
  ProcZelReading v5;
  v5.version = 5;
  EXPECT_EQ(kernel_list_problem(Result<ProcZelReading>(v5)), std::nullopt);
  // ENOENT gets its own wording because a missing list points to a kernel module that is not
  // loaded. Another errno or a parse failure shares the "cannot read" wording, with the error's
  // own text in brackets.
  EXPECT_EQ(kernel_list_problem(Result<ProcZelReading>(CoreError::io_errno(ENOENT))),
            "/proc/zel/list not present (ZEL kernel module not loaded)");
  EXPECT_EQ(kernel_list_problem(Result<ProcZelReading>(CoreError::io_errno(EACCES))),
            "cannot read /proc/zel/list (IO error: Permission denied (os error 13))");
  EXPECT_EQ(kernel_list_problem(Result<ProcZelReading>(CoreError::parse("Empty /proc/zel/list"))),
            "cannot read /proc/zel/list (Parse error: Empty /proc/zel/list)");
}

// The directory is looked up in the process environment, so the variable is overwritten between
// checks and unset before the last one, which expects the built-in location.
TEST(PluginSettingsDir, EnvironmentWinsWhenValidEvenEmpty) {
  ::setenv("TESSORIM_PLUGIN_CONFIG_DIR", "/opt/cfg", 1);
  EXPECT_EQ(plugin_settings_dir(), "/opt/cfg");
  ::setenv("TESSORIM_PLUGIN_CONFIG_DIR", "", 1);
  // A variable that is set but empty counts as a value and is returned as it is, not treated as
  // unset.
  EXPECT_EQ(plugin_settings_dir(), "");
  ::setenv("TESSORIM_PLUGIN_CONFIG_DIR", "/bad\xff", 1);
  // The byte 0xff cannot occur in UTF-8, so this value is rejected and some other directory comes
  // back.
  EXPECT_NE(plugin_settings_dir(), "/bad\xff");
  ::unsetenv("TESSORIM_PLUGIN_CONFIG_DIR");
  EXPECT_NE(plugin_settings_dir().find("/etc/sysconfig/tessorim.config"), std::string::npos);
}

class DbStartupTest : public ::testing::Test {
 protected:
  // Builds start-up steps that open a real SQLite file in the temporary folder, whatever the
  // config says, and give canned answers for the backing-file probe and the table creation. The
  // creation step captures the fixture to count its calls, so the returned object must not outlive
  // the test.
  DbStartupOps ops(Result<bool> backed = true, Status created = {}) {
    DbStartupOps o;
    std::string file = (dir_ / "t.db").string();
    o.connect = [file](const Config&) { return connect_pool_url(DbKind::Sqlite, file); };
    o.backing_file = [backed](const DbPool&) { return backed; };
    o.create_missing_tables = [this, created](const DbPool&) {
      ++create_calls_;
      return created;
    };
    return o;
  }
  TempDir dir_;
  int create_calls_ = 0;
};

TEST_F(DbStartupTest, ConnectFailureEndsTheStartWithItsCause) {
  DbStartupOps o = ops();
  // Replacing the connect step alone is enough, because its failure ends the start before the
  // other steps matter.
  o.connect = [](const Config&) -> Result<DbPool> { return CoreError::database("connection refused"); };
  testing::LogCapture cap;
  auto r = start_database(default_config(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to connect to database");
  // The top message is fixed text and the driver's error travels in the cause list, so both have
  // to be checked to see that the reason is not lost.
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"Database error: connection refused"});
  EXPECT_FALSE(cap.contains("Database connected"));
}

TEST_F(DbStartupTest, EmptyPathKeysAreReportedInOrderAndTableFailureIsTolerated) {
  Config config = default_config();
  // The keys are emptied in the raw map and no typed field is touched, so the two "Ignoring empty"
  // messages expected below stem from the raw entries.
  config.raw["db_path"] = "";
  config.raw["sqlite_db_path"] = "";
  testing::LogCapture cap;
  auto r = start_database(config, ops(true, CoreError::database("disk I/O error")));
  ASSERT_TRUE(r.ok());
  std::vector<std::string> messages;
  // Records of other targets are dropped, which lets the whole sequence be compared for equality:
  // a missing, extra or reordered message fails the test.
  for (const auto& rec : cap.records())
    if (rec.target == "tessorim_server") messages.push_back(rec.message);
  const std::vector<std::string> want = {
      "Database connected",
      "Ignoring empty 'db_path' in the config; using the default database path",
      "Ignoring empty 'sqlite_db_path' in the config; using the default database path",
      "Failed to create missing database tables at startup"};
  EXPECT_EQ(messages, want);
  auto connected = cap.find("Database connected");
  EXPECT_EQ(testing::LogCapture::field(*connected, "db_type"), "Sqlite");
  EXPECT_EQ(testing::LogCapture::field(*cap.find(want[3]), "error"), "Database error: disk I/O error");
  EXPECT_EQ(create_calls_, 1);
}

TEST_F(DbStartupTest, NoBackingFileIsRefusedAndNoTableIsCreated) {
  Config config = default_config();
  config.sqlite_db_path = ":memory:";
  testing::LogCapture cap;
  // The ops connect to the temporary file even here, so the refusal is driven by the probe's
  // answer of false. The config value ":memory:" shows up as the quoted path in the message.
  auto r = start_database(config, ops(false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "SQLite database has no backing file (db_path = \":memory:\"); set db_path to a writable file path "
            "such as /var/zel/tessorim2.db");
  auto refusal = cap.records();
  // Calling back() on an empty vector is undefined, hence the assertion that stops the test first.
  ASSERT_FALSE(refusal.empty());
  EXPECT_EQ(refusal.back().level, LogLevel::Error);
  EXPECT_EQ(testing::LogCapture::field(refusal.back(), "expected_default"), "/var/zel/tessorim2.db");
  // The probe comes before table creation, so a refused database is left without new tables.
  EXPECT_EQ(create_calls_, 0);
}

// The probe has three outcomes: true goes on, false refuses the start, and an error, where the
// answer is unknown, logs a warning and goes on to create the tables.
TEST_F(DbStartupTest, AFailingProbeIsOnlyAWarning) {
  testing::LogCapture cap;
  auto r = start_database(default_config(), ops(CoreError::database("no such table")));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(cap.contains("Could not verify the SQLite backing file; continuing"));
  EXPECT_EQ(create_calls_, 1);
  // The pool is open on a file in dir_, so it is closed before the fixture's destructor removes
  // that folder.
  close_database(*r);
}

TEST(LogSetup, FileIsPrivateAppendedAndStandardErrorOnlyWhenNeeded) {
  TempDir dir;
  auto log = dir / "tessorim3.log";
  // The old line and the 0644 mode set next prepare two checks: set-up has to append instead of
  // truncating, and has to tighten an existing file to 0600.
  testing::write_file(log, "old line\n");
  ::chmod(log.c_str(), 0644);
  Config config = default_config();
  auto r = setup_logging(config, false, nullptr, log);
  EXPECT_TRUE(r.file_opened);
  EXPECT_FALSE(r.to_stderr);
  log_info("tessorim_server", "hello", {{"version", LogValue("3.0.0")}});
  log_debug("tessorim_server", "hidden at info");
  reset_logger_to_default();
  EXPECT_EQ(testing::file_mode(log), 0600u);
  std::string text = testing::read_file(log);
  // Searching backwards from position 0 can match at index 0 alone, so this is a "starts with"
  // test for the old line.
  EXPECT_EQ(text.rfind("old line\n", 0), 0u);
  EXPECT_NE(text.find(" INFO hello version=\"3.0.0\"\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // An escape byte followed by a bracket starts a terminal colour code, which must not end up in
  // the file.
  EXPECT_EQ(text.find("\x1b["), std::string::npos);

  EXPECT_TRUE(setup_logging(config, true, nullptr, log).to_stderr);
  // The parent folders do not exist, so the file cannot be opened and standard error takes over
  // although it was not asked for.
  auto missing = setup_logging(config, false, nullptr, dir / "no" / "such" / "dir.log");
  EXPECT_FALSE(missing.file_opened);
  EXPECT_TRUE(missing.to_stderr);
  // The link points to a log file that opened without trouble above, so the refusal is due to the
  // link itself.
  std::filesystem::create_symlink(log, dir / "link.log");
  EXPECT_FALSE(setup_logging(config, false, nullptr, dir / "link.log").file_opened);
  reset_logger_to_default();
}

// A plugin that records its shutdown in a shared journal and may fail it.
class ShutdownProbe : public Plugin {
 public:
  ShutdownProbe(std::string name, std::vector<std::string>& journal, bool fails)
      : name_(std::move(name)), journal_(journal), fails_(fails) {}
  std::string_view name() const override { return name_; }
  // Equal for all probes, so the A, B, C sequence expected in the journal cannot come from this
  // value.
  uint32_t order() const override { return 1; }
  Status execute(ZelData&) override { return {}; }
  Status shutdown() override {
    // The entry is written before the failure is returned, so a plugin whose shutdown fails still
    // shows up in the journal.
    journal_.push_back("shutdown " + name_);
    if (fails_) return CoreError::plugin(name_, "flush failed");
    return {};
  }

 private:
  std::string name_;
  // Held by reference: the vector must outlive the probe, which the test ensures by declaring the
  // journal before the pipeline.
  std::vector<std::string>& journal_;
  bool fails_;
};

TEST(DaemonShutdown, EveryPluginInOrderThenDatabaseThenPidFileThenLastLine) {
  struct Case {
    const char* title;
    bool pid_file_present;
  };
  for (const Case& c : {Case{"pid file in place", true}, Case{"pid file deleted while running", false}}) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    const auto pid_path = dir / "tessorim.pid";
    if (c.pid_file_present) testing::write_file(pid_path, "123\n");
    std::vector<std::string> journal;
    std::vector<std::unique_ptr<Plugin>> pipeline;
    pipeline.push_back(std::make_unique<ShutdownProbe>("A", journal, true));
    // B succeeds between two failing plugins, which shows that a failure does not stop the ones
    // after it and that errors are logged for A and C alone.
    pipeline.push_back(std::make_unique<ShutdownProbe>("B", journal, false));
    pipeline.push_back(std::make_unique<ShutdownProbe>("C", journal, true));

    testing::LogCapture cap;
    shut_down_daemon(pipeline, [&] { journal.push_back("close database"); }, pid_path);

    EXPECT_EQ(journal, (std::vector<std::string>{"shutdown A", "shutdown B", "shutdown C", "close database"}));
    EXPECT_FALSE(std::filesystem::exists(pid_path));
    std::vector<std::string> messages, failed;
    for (const auto& rec : cap.records()) {
      if (rec.target != "tessorim_server") continue;
      messages.push_back(rec.message);
      if (rec.message == "Plugin shutdown error") {
        EXPECT_EQ(rec.level, LogLevel::Error);
        failed.push_back(testing::LogCapture::field(rec, "plugin"));
      }
    }
    std::vector<std::string> want = {"Shutting down plugins", "Plugin shutdown error", "Plugin shutdown error"};
    // With no file to remove, the removal reports a failure, yet the "stopped" line still has to
    // come last.
    if (!c.pid_file_present) want.push_back("Failed to remove PID file on shutdown");
    want.push_back("tessorim-server stopped");
    EXPECT_EQ(messages, want);
    ASSERT_EQ(failed.size(), 2u);
    // Looking for the letter alone keeps the check independent of whether the field puts quotes
    // round the name.
    EXPECT_NE(failed[0].find('A'), std::string::npos);
    EXPECT_NE(failed[1].find('C'), std::string::npos);
  }
}

TEST(StopSignal, SetsTheFlagAndForwardsSigusr2ToTheRunner) {
  // A child that exits 0 on SIGUSR2 stands in for the plugin runner.
  testing::ChildProcess runner("/bin/sh", {"sh", "-c", "trap 'exit 0' USR2; while :; do sleep 0.05; done"});
  // ChildProcess returns once the exec has happened, which is before the shell has run its script.
  // SIGUSR2 kills a process by default, so a signal sent before the trap is installed would end
  // the child without the expected exit code.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::atomic<bool> flag{false};
  std::atomic<int32_t> cell{0};
  // The cell still holds 0, meaning no runner. It must not reach kill(), where pid 0 addresses the
  // caller's whole process group.
  handle_stop_signal(flag, cell);
  EXPECT_TRUE(flag.load());
  EXPECT_TRUE(runner.alive()) << "no runner pid, no signal";

  flag = false;
  cell = runner.pid();
  handle_stop_signal(flag, cell);
  EXPECT_TRUE(flag.load());
  int status = runner.reap();
  // A normal exit proves that the trap ran; a child killed by the signal would fail here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tessorim
