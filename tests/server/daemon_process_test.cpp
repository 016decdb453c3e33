// The real tessorim-server as a child process on a simulated root: the
// kernel-list refusals, usage errors, the detached daemon's process state,
// PID file and log, signals, second starts, stop and restart.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <thread>

#include "daemon_test_support.hpp"
#include "server/pid_file.hpp"

namespace tessorim {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::run_daemon;
using testing::RunResult;

using testing::process_gone;

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    write_settings("db_path=/var/zel/tessorim2.db\ninterval=1\nenv=testing\n");
    std::filesystem::create_directories(root_ / "var/run");
    std::filesystem::create_directories(root_ / "var/log");
    std::filesystem::create_directories(root_ / "var/zel");
    const char* src = std::getenv("TESSORIM_SOURCE_DIR");
    source_ = src ? src : TESSORIM_TEST_SOURCE_DIR;
    set_kernel_list("host");
  }
  void TearDown() override {
    for (pid_t p : started_)
      if (!process_gone(p)) ::kill(p, SIGKILL);
  }
  void write_settings(const std::string& text) { testing::write_file(root_ / "etc/sysconfig/tessorim2", text); }
  void set_kernel_list(const std::string& fixture) {
    std::filesystem::create_directories(root_ / "proc/zel");
    std::filesystem::copy_file(source_ / "testing/fixtures/proc_zel" / fixture / "proc/zel/list",
                               root_ / "proc/zel/list", std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::path pid_path() const { return root_ / "var/run/tessorim.pid"; }
  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> a = {"-p", pid_path().string(), "-l", "NoSuchPlugin"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  pid_t start_detached() {
    RunResult r = run_daemon(root_, args({"start"}));
    EXPECT_EQ(r.status, 0) << r.err;
    std::string text = testing::read_file(pid_path());
    pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  std::string log_text() const { return testing::read_file(root_ / "var/log/tessorim3.log"); }
  bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (process_gone(pid)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return process_gone(pid);
  }

  TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path source_;
  std::vector<pid_t> started_;
};

TEST_F(DaemonProcess, RefusesWithoutAKernelListOrWithAnOldOne) {
  std::filesystem::remove(root_ / "proc/zel/list");
  RunResult r = run_daemon(root_, args({"start"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tessorim-server: /proc/zel/list not present (ZEL kernel module not loaded); nothing to collect "
            "\u2014 exiting.\n");
  EXPECT_FALSE(std::filesystem::exists(pid_path()));

  set_kernel_list("v4host");
  r = run_daemon(root_, args({"start"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tessorim-server: ZEL version 4 <= 4; please update; nothing to collect \u2014 exiting.\n");
}

TEST_F(DaemonProcess, UsageErrorsAndInvalidPidFiles) {
  EXPECT_EQ(run_daemon(root_, {}).status, 2);
  EXPECT_EQ(run_daemon(root_, {"-n"}).status, 2);

  testing::write_file(pid_path(), "abc\n");
  RunResult r = run_daemon(root_, {"stop", "-p", pid_path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Invalid PID in " + pid_path().string() +
                       ": \"abc\"\n\nCaused by:\n    invalid digit found in string\n");
}

TEST_F(DaemonProcess, DetachedDaemonStateSignalsAndOrderlyStop) {
  // A long interval: a stop that waited for the end of the sleep would
  // take half a minute, one that checks the flag between slices does not.
  write_settings("db_path=/var/zel/tessorim2.db\ninterval=30\nenv=testing\n");
  pid_t pid = start_detached();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testing::read_file(pid_path()), std::to_string(pid) + "\n");
  EXPECT_EQ(PidFile::open_locked(pid_path()).error().step, PidFileStep::Lock) << "the daemon holds the lock";

  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
  for (int fd : {0, 1, 2}) EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null");
  errno = 0;
  int own_nice = ::getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), std::min(own_nice + 10, 19));
  std::string stat = testing::read_file(proc + "/stat");
  // Field 6 (session) differs from the pid: not a session leader.
  EXPECT_NE(stat.find(") S"), std::string::npos);

  EXPECT_EQ(testing::file_mode(root_ / "var/log/tessorim3.log"), 0600u);
  std::string log = log_text();
  std::string first = log.substr(0, log.find('\n'));
  EXPECT_NE(first.find(" INFO tessorim-server starting version=\"3.0.0\""), std::string::npos) << first;
  EXPECT_NE(log.find(" INFO loaded configuration="), std::string::npos);
  EXPECT_NE(log.find(", interval:30\n"), std::string::npos);

  // SIGHUP changes nothing.
  ::kill(pid, SIGHUP);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(process_gone(pid));
  EXPECT_EQ(log_text().find("Shutdown signal received"), std::string::npos);

  // SIGTERM during the sleep: ends within a slice of it, far from the 30 s
  // the interval would take (the bound leaves room for a loaded machine).
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(wait_gone(pid, 5000ms));
  log = log_text();
  EXPECT_NE(log.find(" INFO Shutting down plugins\n"), std::string::npos);
  EXPECT_NE(log.find(" INFO tessorim-server stopped\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(pid_path()));
}

// A relative --pidfile names a file under the directory the command runs
// in, for the start (which detaches into "/") and for the stop alike.
TEST_F(DaemonProcess, ARelativePidFileIsTheOneUnderTheCallersDirectory) {
  // A folder no host has at its root: the unmended start would look for
  // it under "/" and fail there, touching nothing of the machine's.
  const std::string folder = "pid-folder-" + std::to_string(::getpid());
  std::filesystem::create_directories(root_ / folder);
  const std::string relative = folder + "/t.pid";
  RunResult started = run_daemon(root_, {"-p", relative, "-l", "NoSuchPlugin", "start"}, {}, root_);
  ASSERT_EQ(started.status, 0) << started.err;
  const pid_t pid = static_cast<pid_t>(std::atol(testing::read_file(root_ / relative).c_str()));
  ASSERT_GT(pid, 0) << "no PID file at " << (root_ / relative);
  started_.push_back(pid);

  RunResult stop = run_daemon(root_, {"stop", "-p", relative}, {}, root_);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(wait_gone(pid, 5000ms));
  EXPECT_FALSE(std::filesystem::exists(root_ / relative)) << "the daemon removes its PID file at the stop";
}

TEST_F(DaemonProcess, ASecondStartNeverTouchesTheRunningDaemonsPidFile) {
  pid_t pid = start_detached();
  ASSERT_GT(pid, 0);
  const std::string before = testing::read_file(pid_path());

  RunResult detached = run_daemon(root_, args({"start"}));
  EXPECT_EQ(detached.status, 1);
  EXPECT_EQ(detached.err, "Error: Failed to daemonize\n\nCaused by:\n    unable to lock pid file, errno 11\n");

  RunResult foreground = run_daemon(root_, args({"-n", "start"}));
  EXPECT_EQ(foreground.status, 1);
  EXPECT_NE(foreground.err.find("Error: Failed to lock PID file: " + pid_path().string()), std::string::npos)
      << foreground.err;
  EXPECT_EQ(testing::read_file(pid_path()), before);
  EXPECT_FALSE(process_gone(pid));

  RunResult stop = run_daemon(root_, {"stop", "-p", pid_path().string()});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(DaemonProcess, StopRefusesAProcessThatIsNotTheDaemon) {
  testing::ChildProcess sleeper("/bin/sleep", {"sleep", "1000"});
  std::this_thread::sleep_for(50ms);
  testing::write_file(pid_path(), std::to_string(sleeper.pid()) + "\n");
  RunResult r = run_daemon(root_, {"stop", "-p", pid_path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: PID " + std::to_string(sleeper.pid()) + " from " + pid_path().string() +
                       " is not an tessorim-server process (cmdline: sleep 1000)\n");
  EXPECT_TRUE(sleeper.alive());
}

TEST_F(DaemonProcess, InMemoryDatabaseIsRefusedAndTheLauncherSaysSo) {
  write_settings("db_path=:memory:\ninterval=1\nenv=testing\n");
  RunResult r = run_daemon(root_, args({"start"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: SQLite database has no backing file (db_path = \":memory:\"); set db_path to a writable file "
            "path such as /var/zel/tessorim2.db\n");
  EXPECT_NE(log_text().find("SQLite database has no backing file, so every connection"), std::string::npos);
}

TEST_F(DaemonProcess, RestartWithoutADaemonWarnsAndStarts) {
  RunResult r = run_daemon(root_, args({"restart"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Warning: stop failed (Cannot read PID file: " + pid_path().string() +
                       "), attempting start anyway\n");
  pid_t pid = static_cast<pid_t>(std::atol(testing::read_file(pid_path()).c_str()));
  ASSERT_GT(pid, 0);
  started_.push_back(pid);
  EXPECT_FALSE(process_gone(pid));

  // Restart over a running daemon replaces it.
  r = run_daemon(root_, args({"restart"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(process_gone(pid));
  pid_t second = static_cast<pid_t>(std::atol(testing::read_file(pid_path()).c_str()));
  started_.push_back(second);
  EXPECT_NE(second, pid);
  EXPECT_EQ(run_daemon(root_, {"stop", "-p", pid_path().string()}).status, 0);
}

}  // namespace
}  // namespace tessorim
