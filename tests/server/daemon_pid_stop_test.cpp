// The PID file (locked, no-follow, regular files only), the folders the
// daemon creates, and the stop procedure against real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <thread>

#include "daemon_test_support.hpp"
#include "server/daemon_dirs.hpp"
#include "server/detach.hpp"
#include "server/pid_file.hpp"
#include "server/stop_daemon.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::ChildProcess;
using testing::TempDir;

TEST(PidFile, WritesPidAndNewlineAndHoldsTheLock) {
  TempDir dir;
  auto path = dir / "d.pid";
  testing::write_file(path, "99999999999 old content\n");
  auto first = PidFile::open_locked(path);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->write_pid(123456).ok());
  EXPECT_EQ(testing::read_file(path), "123456\n");
  EXPECT_EQ(testing::file_mode(path), 0644u) << "existing file keeps its mode";

  // A second taker (another daemon) is refused and changes nothing.
  auto second = PidFile::open_locked(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().step, PidFileStep::Lock);
  EXPECT_EQ(second.error().code, EWOULDBLOCK);
  EXPECT_EQ(testing::read_file(path), "123456\n");

  first->close();
  EXPECT_TRUE(PidFile::open_locked(path).ok()) << "the lock goes with the descriptor";
}

TEST(PidFile, RefusesSymlinksAndNonRegularFiles) {
  TempDir dir;
  testing::write_file(dir / "target", "keep\n");
  std::filesystem::create_symlink(dir / "target", dir / "link.pid");
  auto link = PidFile::open_locked(dir / "link.pid");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().step, PidFileStep::Open);
  EXPECT_EQ(link.error().code, ELOOP);
  EXPECT_EQ(testing::read_file(dir / "target"), "keep\n");

  ASSERT_EQ(::mkfifo((dir / "fifo.pid").c_str(), 0644), 0);
  // A FIFO must not hang the open; it is refused as not a regular file.
  auto fifo = PidFile::open_locked(dir / "fifo.pid");
  ASSERT_FALSE(fifo.ok());
  EXPECT_TRUE(fifo.error().step == PidFileStep::NotRegular || fifo.error().step == PidFileStep::Open);

  std::string with_nul = (dir / "a").string() + std::string(1, '\0') + "b";
  EXPECT_EQ(PidFile::open_locked(std::filesystem::path(with_nul)).error().step, PidFileStep::PathHasNul);
}

TEST(PidFile, ForegroundFormCreatesFoldersAndRefusesARunningDaemonsFile) {
  TempDir dir;
  auto path = dir / "run" / "deep" / "t.pid";
  mode_t old = ::umask(077);
  auto taken = foreground_pid_file(path);
  ::umask(old);
  ASSERT_TRUE(taken.ok()) << taken.error().report();
  EXPECT_EQ(testing::read_file(path), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(testing::file_mode(dir / "run"), 0755u);
  EXPECT_EQ(testing::file_mode(dir / "run" / "deep"), 0755u);

  auto again = foreground_pid_file(path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "Failed to lock PID file: " + path.string() + " (is another tessorim-server running?)");
  EXPECT_EQ(again.error().causes(), std::vector<std::string>{"Resource temporarily unavailable (os error 11)"});

  std::filesystem::create_symlink(path, dir / "link.pid");
  auto link = foreground_pid_file(dir / "link.pid");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(), "Failed to open PID file: " + (dir / "link.pid").string());
}

TEST(DaemonDirs, CreatesEveryMissingFolderWith0755WhateverTheUmask) {
  TempDir dir;
  mode_t old = ::umask(0777);
  auto made = create_dirs_0755(dir / "a" / "b" / "c");
  ::umask(old);
  ASSERT_TRUE(made.ok());
  for (auto p : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) EXPECT_EQ(testing::file_mode(p), 0755u) << p;
  EXPECT_TRUE(create_dirs_0755(dir / "a" / "b").ok());
  testing::write_file(dir / "file", "x");
  EXPECT_FALSE(create_dirs_0755(dir / "file" / "sub").ok());
}

TEST(StopCmdline, OnlyTheDaemonsOwnProgramNameCounts) {
  struct Case {
    std::string raw;
    bool daemon;
  };
  const std::vector<Case> cases = {
      {std::string("tessorim-server\0start\0", 22), true},
      {std::string("/usr/sbin/tessorim-server\0restart\0", 34), true},
      {"tessorim-server", true},
      {std::string("vim\0/etc/tessorim2\0", 19), false},
      {std::string("tessorim-server-old\0", 20), false},
      {std::string("python3\0tessorim-server\0", 24), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_daemon_cmdline(c.raw), c.daemon) << display_cmdline(c.raw);
  EXPECT_EQ(display_cmdline(std::string("sleep\0" "1000\0", 11)), "sleep 1000");
  EXPECT_EQ(display_cmdline(std::string("a\xff\0b\0", 5)), "a\xEF\xBF\xBD b");
}

class StopTest : public ::testing::Test {
 protected:
  StopOptions options() {
    StopOptions o;
    o.reboot_lock = dir_ / "zel" / "tessorim.lock";
    o.probe_interval = std::chrono::milliseconds(10);
    return o;
  }
  DaemonStatus stop(const std::filesystem::path& pid_path, const StopOptions& o) {
    return stop_daemon(pid_path, o, clock_);
  }
  TempDir dir_;
  testing::FakeClock clock_;
};

TEST_F(StopTest, UnreadableAndInvalidPidFiles) {
  auto missing = stop(dir_ / "none.pid", options());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Cannot read PID file: " + (dir_ / "none.pid").string());
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

  struct Case {
    std::string content;
    std::string shown;
    std::vector<std::string> causes;
  };
  const std::vector<Case> cases = {
      {"abc\n", "\"abc\"", {"invalid digit found in string"}},
      {"", "\"\"", {"cannot parse integer from empty string"}},
      {"0\n", "\"0\"", {}},
      {"-1", "\"-1\"", {}},
      {"99999999999", "\"99999999999\"", {"number too large to fit in target type"}},
      {"1\"2\n", "\"1\\\"2\"", {"invalid digit found in string"}},
  };
  auto path = dir_ / "t.pid";
  for (const auto& c : cases) {
    testing::write_file(path, c.content);
    auto r = stop(path, options());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Invalid PID in " + path.string() + ": " + c.shown);
    EXPECT_EQ(r.error().causes(), c.causes) << c.content;
    EXPECT_EQ(testing::read_file(path), c.content);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zel")) << "no lock taken before the checks pass";
}

TEST_F(StopTest, AnotherProgramIsNeverSignalled) {
  ChildProcess sleeper("/bin/sleep", {"sleep", "1000"});
  ASSERT_FALSE(sleeper.exec_failed());
  auto path = dir_ / "t.pid";
  testing::write_file(path, " " + std::to_string(sleeper.pid()) + "\n");
  auto r = stop(path, options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "PID " + std::to_string(sleeper.pid()) + " from " + path.string() +
                                     " is not an tessorim-server process (cmdline: sleep 1000)");
  EXPECT_TRUE(sleeper.alive());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(StopTest, StopsTheDaemonAndRemovesThePidFile) {
  ChildProcess daemon("/bin/sleep", {"tessorim-server", "1000"});
  ASSERT_FALSE(daemon.exec_failed());
  auto path = dir_ / "t.pid";
  testing::write_file(path, std::to_string(daemon.pid()) + "\n");
  testing::LogCapture cap;
  // The real clock: the child needs real time to die after SIGTERM, which a
  // fake clock's instant sleeps would not give it on a busy machine.
  StopOptions o = options();
  o.exit_probes = 500;
  auto r = stop_daemon(path, o, real_clock());
  ASSERT_TRUE(r.ok()) << r.error().report();
  EXPECT_FALSE(daemon.alive());
  EXPECT_EQ(WTERMSIG(daemon.reap()), SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(path));
  auto sent = cap.find("Sending SIGTERM to tessorim-server");
  ASSERT_TRUE(sent);
  EXPECT_EQ(testing::LogCapture::field(*sent, "pid"), std::to_string(daemon.pid()));
  EXPECT_TRUE(cap.contains("tessorim-server stopped"));
  EXPECT_FALSE(cap.contains("Could not acquire reboot lock within 10 min; sending SIGTERM anyway"));
  // The lock file stays; its folder is the daemon's 0755.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "zel" / "tessorim.lock"));
  EXPECT_EQ(testing::file_mode(dir_ / "zel"), 0755u);
}

TEST_F(StopTest, APidFileTheDaemonRemovedIsNoWarning) {
  // What the daemon does with its PID file on SIGTERM, and whether the stop
  // then warns that it could not remove it.
  struct Case {
    const char* label;
    const char* on_term;  // Python statements; the path is `p`
    bool warns;
    const char* error;
  };
  const Case cases[] = {
      {"removes it (a clean shutdown)", "os.unlink(p)", false, ""},
      {"leaves it", "pass", false, ""},
      {"leaves a folder in its place", "os.unlink(p); os.mkdir(p)", true, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto path = dir_ / "t.pid";
    std::filesystem::remove_all(path);
    const auto ready = dir_ / "handler.ready";
    std::filesystem::remove(ready);
    const std::string script = std::string("import os, signal, sys, time\np = sys.argv[1]\n") +
                               "def term(*_):\n    " + c.on_term + "\n    sys.exit(0)\n" +
                               "signal.signal(signal.SIGTERM, term)\nopen(sys.argv[2], 'w').close()\n" +
                               "while True:\n    time.sleep(0.02)\n";
    ChildProcess daemon("/usr/bin/python3", {"tessorim-server", "-c", script, path.string(), ready.string()});
    // The handler must be in place before the stop signals it.
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(ready));
    testing::write_file(path, std::to_string(daemon.pid()) + "\n");
    StopOptions o = options();
    o.exit_probes = 500;
    testing::LogCapture cap;
    auto r = stop_daemon(path, o, real_clock());
    ASSERT_TRUE(r.ok()) << r.error().report();
    daemon.reap();
    auto warned = cap.find("Failed to remove PID file after stop");
    EXPECT_EQ(warned != nullptr, c.warns);
    if (warned) {
      EXPECT_EQ(warned->level, LogLevel::Warn);
      EXPECT_EQ(testing::LogCapture::field(*warned, "error"), c.error);
    }
    EXPECT_TRUE(cap.contains("tessorim-server stopped"));
    if (!c.warns) {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    std::filesystem::remove_all(path);
  }
}

TEST_F(StopTest, TheRebootLockIsFreeWhileTheDaemonFinishesItsTick) {
  // A daemon that, on SIGTERM, saves once more: like the savers it tries
  // the reboot lock for a while (200 tries, 10 ms apart: the signal goes out
  // a moment before the stop lets go of the lock), and exits 0 only if it
  // gets it, 3 if the stop still holds it after those 2 s. The stop waits
  // far longer for the exit, so keeping the lock until then would show.
  const std::string lock = (dir_ / "zel" / "tessorim.lock").string();
  const auto ready = dir_ / "handler.ready";
  const std::string script =
      "import fcntl, signal, sys, time\n"
      "def term(*_):\n"
      "    f = open(sys.argv[1], 'a')\n"
      "    for _ in range(200):\n"
      "        try:\n"
      "            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "            sys.exit(0)\n"
      "        except OSError:\n"
      "            time.sleep(0.01)\n"
      "    sys.exit(3)\n"
      "signal.signal(signal.SIGTERM, term)\n"
      "open(sys.argv[2], 'w').close()\n"
      "while True:\n"
      "    time.sleep(0.02)\n";
  ChildProcess daemon("/usr/bin/python3", {"tessorim-server", "-c", script, lock, ready.string()});
  // The handler must be in place before the stop signals it.
  for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the stand-in daemon did not start within 30 s";
  auto path = dir_ / "t.pid";
  testing::write_file(path, std::to_string(daemon.pid()) + "\n");
  StopOptions o = options();
  o.exit_probes = 2000;  // 20 s
  auto r = stop_daemon(path, o, real_clock());
  ASSERT_TRUE(r.ok()) << r.error().report();
  int status = daemon.reap();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the stop kept the reboot lock after SIGTERM";
}

// Fake time until it has moved by `fake_span`, real sleeps from then on:
// the stop's 10-minute wait for the lock passes at once, and the process
// it then signals gets real time to die.
class FakeThenRealClock : public testing::FakeClock {
 public:
  explicit FakeThenRealClock(std::chrono::nanoseconds fake_span) : fake_left_(fake_span) {}
  void sleep_for(std::chrono::nanoseconds d) override {
    if (fake_left_ > std::chrono::nanoseconds::zero()) {
      fake_left_ -= d;
    } else {
      std::this_thread::sleep_for(d);
    }
    FakeClock::sleep_for(d);
  }

 private:
  std::chrono::nanoseconds fake_left_;
};

TEST_F(StopTest, AHeldRebootLockIsWaitedForThenGivenUp) {
  ChildProcess daemon("/bin/sleep", {"tessorim-server", "1000"});
  ASSERT_FALSE(daemon.exec_failed());
  auto path = dir_ / "t.pid";
  testing::write_file(path, std::to_string(daemon.pid()));
  StopOptions o = options();
  o.exit_probes = 1000;  // 10 s of real time after the lock wait
  std::filesystem::create_directories(o.reboot_lock.parent_path());
  int holder = ::open(o.reboot_lock.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  testing::LogCapture cap;
  FakeThenRealClock clock(o.lock_give_up);
  auto start = clock.steady_now();
  auto r = stop_daemon(path, o, clock);
  ::close(holder);
  ASSERT_TRUE(r.ok()) << r.error().report();
  EXPECT_GE(clock.steady_now() - start, std::chrono::minutes(10));
  EXPECT_TRUE(cap.contains("Could not acquire reboot lock within 10 min; sending SIGTERM anyway"));
  EXPECT_FALSE(daemon.alive());
}

TEST_F(StopTest, AVanishedProcessFailsAtTheSignal) {
  pid_t gone;
  {
    ChildProcess child("/bin/true", {"true"});
    child.reap();
    gone = child.pid();
  }
  auto path = dir_ / "t.pid";
  testing::write_file(path, std::to_string(gone));
  auto r = stop(path, options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Failed to send SIGTERM to PID " + std::to_string(gone) + ": No such process (os error 3)");
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(StopTest, ADaemonThatIgnoresSigtermMakesTheStopFail) {
  // A shell that ignores SIGTERM, named as the daemon; it runs until killed.
  const auto ready = dir_ / "trap.ready";
  const std::string script = "trap '' TERM; : > \"$1\"; while :; do sleep 0.05; done";
  ChildProcess stubborn("/bin/sh", {"tessorim-server", "-c", script, "sh", ready.string()});
  for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the shell did not start within 30 s";
  auto path = dir_ / "t.pid";
  testing::write_file(path, std::to_string(stubborn.pid()));
  StopOptions o = options();
  o.exit_probes = 5;
  o.probe_interval = std::chrono::milliseconds(4000);  // 20 s of fake time
  auto r = stop(path, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "tessorim-server (PID " + std::to_string(stubborn.pid()) + ") did not stop within 20 seconds");
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tessorim
