// The real tessorim-burstwatcher on a simulated root with the stand-in
// container library: start-up ends, its log file, and restores as the
// stand-in library records them. Each run is ended by SIGTERM to its pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A TESSORIM_BUILD_DIR in the environment takes precedence over the directory compiled into the
// test.
fs::path build_dir() {
  const char* b = std::getenv("TESSORIM_BUILD_DIR");
  return b ? fs::path(b) : fs::path(TESSORIM_TEST_BUILD_DIR);
}

// A file that cannot be opened reads as empty text. The polling loops rely on this, since they
// look at logs that the program may not have created yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The position of the first line ending in `message` at `level`, or -1.
long line_index(const std::vector<std::string>& lines, const std::string& level, const std::string& message) {
  // Comparing only the end of a line skips the timestamp. Levels are padded to five characters, so
  // callers pass " INFO" and " WARN" with a leading space.
  const std::string tail = " " + level + " " + message;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].size() >= tail.size() && lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail) == 0)
      return static_cast<long>(i);
  return -1;
}

size_t count_lines_with(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  // Adds one for each matching line, however often the text occurs in it.
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// A container line of a version-10 list with the given CPU limit.
std::string v10_row(const std::string& reseller, const std::string& id, const std::string& cpu) {
  // The CPU limit is the third field. The 21 fillers bring the row to 24 fields.
  std::string row = reseller + "," + id + "," + cpu;
  for (int i = 0; i < 21; ++i) row += ",1";
  return row + "\n";
}

// Holds at most one child at a time. start sets pid_, and wait_exit or stop reaps the child and
// resets it, so a test may start the program again after either of them.
class BurstwatcherProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the path
    // is taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "tessorim-bwroot-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "var/log");
  }
  // A child is still there when an assertion ended the test early or wait_exit ran out of time. It
  // is stopped before the tree is deleted, so it cannot write into a directory that is being
  // removed.
  void TearDown() override {
    if (pid_ > 0) stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void write(const std::string& rel, const std::string& text) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  // The flag file and a release on which bursting runs.
  void make_available() {
    write("opt/kolvarenix/flags/enabled-flags.d/burstable-limits.flag", "");
    write("etc/redhat-release", "Simulated Linux release 8.6\n");
    write("etc/os-release", "ID=\"simlinux\"\n");
  }
  void settings(const std::string& cfg) { write("etc/sysconfig/tessorim.config/ZelLimitsBurster.cfg", cfg); }

  // The child gets exactly the variables listed here plus extra_env; nothing is inherited from the
  // test's environment, so a TESSORIM_LOG set in the developer's shell has no influence. lib_dir
  // chooses where the loader searches for the container library.
  void start(std::vector<std::string> extra_env = {}, const std::string& lib_dir = "testing",
             std::vector<std::string> args = {}) {
    const fs::path bin = build_dir() / "bin/tessorim-burstwatcher";
    std::vector<std::string> env = {"TESSORIM_ROOT=" + root_.string(),
                                    "LD_LIBRARY_PATH=" + (build_dir() / lib_dir).string(),
                                    "ZEL_STUB_SETUP_LOG=" + setup_log().string()};
    for (auto& e : extra_env) env.push_back(std::move(e));
    const std::string err = (root_ / "stderr").string(), out = (root_ / "stdout").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // O_TRUNC gives each start clean stdout and stderr files, so a test that starts the program
      // several times sees the output of the last run only.
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      // execve wants null-terminated arrays of pointers. They point into env and args, which must
      // not change once the pointers are taken; this is why the program path is inserted into args
      // first.
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      args.insert(args.begin(), bin.string());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    // Only the parent gets here. A child whose execve fails leaves through _exit with 127, so it
    // never goes on to run the test's code, and wait_exit reports that number.
    ASSERT_GT(pid_, 0);
  }
  // The exit status of a run that ends by itself (-1 when it does not
  // within 10 s).
  int wait_exit() {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      int status = 0;
      // WNOHANG makes this a poll, so a program that hangs cannot block the test. After the reap
      // pid_ is reset, because the number may be reused and TearDown must not signal it.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by a signal is reported as 128 plus its number, as shells do: 139 for SIGSEGV,
        // which is 11.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Polls until `done` holds, at most `limit`.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline catches a condition that became true during the final
    // sleep.
    return done();
  }
  void stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A program that had already ended by itself, or that handles SIGTERM and exits normally,
    // fails here, so each call also checks that the program was still running.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "no handler: SIGTERM ends it at once";
  }

  fs::path log_path() const { return root_ / "var/log/tessorim3-burstwatcher.log"; }
  fs::path setup_log() const { return root_ / "setup.log"; }
  std::vector<std::string> log_lines() const { return lines_of(read_file(log_path())); }

  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(BurstwatcherProgram, NoFlagFileExits74BeforeSchedulingAndSettings) {
  write("etc/sysconfig/tessorim2", "log_level=debug\n");
  write("etc/redhat-release", "Simulated Linux release 8.6\n");
  // Read, this file would warn about its sample count.
  settings("bursting_critical_load_samples_num=0\n");
  // All else is in place, including a supported release, so the absent flag file alone leads to
  // code 74. Exactly one log line proves that the settings were not read, as they would have added
  // a warning.
  start();
  EXPECT_EQ(wait_exit(), 74);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u) << read_file(log_path());
  EXPECT_GE(line_index(lines, " INFO", "Bursting Limits feature is not supported in current environment"), 0);
}

TEST_F(BurstwatcherProgram, TakesNoArgumentsButHelp) {
  // Help and usage errors come before anything is looked at: not even the
  // log file is made.
  make_available();
  start({}, "testing", {"--help"});
  EXPECT_EQ(wait_exit(), 0);
  const std::string help = read_file(root_ / "stdout");
  EXPECT_NE(help.find("Usage: tessorim-burstwatcher"), std::string::npos) << help;
  EXPECT_NE(help.find("Sets bursting containers back to their normal limits"), std::string::npos) << help;
  EXPECT_NE(help.find("takes no arguments"), std::string::npos) << help;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"run"}, {"-v"}}) {
    // Each pass starts the program anew on the same root. Usage errors give code 2 and write to
    // stderr only.
    start({}, "testing", args);
    EXPECT_EQ(wait_exit(), 2) << args[0];
    EXPECT_EQ(read_file(root_ / "stdout"), "") << args[0];
    EXPECT_NE(read_file(root_ / "stderr"), "") << args[0];
  }
  // The environment is fully available here, so a log file would exist if any of these runs had
  // gone past the command line.
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(BurstwatcherProgram, NoContainerLibraryExits1AfterTheBindingsOwnLine) {
  make_available();
  settings("bursting_enabled=false\n");
  // This library directory lacks libzel. The failure is fatal even though bursting is switched off
  // in the settings, so the library is loaded regardless of that switch.
  start({}, "testing/no-libzel");
  EXPECT_EQ(wait_exit(), 1);
  const auto lines = log_lines();
  long dlopen = -1;
  // The line ends with the loader's own text, which varies between systems, so it is searched by
  // its fixed part and not with line_index. The fatal error must be the very next line.
  for (size_t i = 0; i < lines.size() && dlopen < 0; ++i)
    if (lines[i].find("ERROR Failed to dlopen libzel (tried libzel.so.0, libzel.so): ") != std::string::npos)
      dlopen = static_cast<long>(i);
  ASSERT_GE(dlopen, 0) << read_file(log_path());
  EXPECT_EQ(line_index(lines, "ERROR",
                       "burstwatcher fatal error: Failed to initialize libzel \u2014 ZEL kernel module not available"),
            dlopen + 1);
}

TEST_F(BurstwatcherProgram, LogFileBecomesPrivateAndEveryLineHasTheWatchersForm) {
  make_available();
  settings("bursting_enabled=true\nbursting_critical_load_threshold=1.5\n");
  // The normal CPU limit of 1005 is 100 while the list shows 250, so a pass has something to
  // restore and writes its log lines.
  write("var/run/kolvarenix/effective-normal-limits", R"({"1005":{"cpu":100,"io":1}})");
  write("proc/zel/list", "10:k\n" + v10_row("10", "1005", "250"));
  write("var/log/tessorim3-burstwatcher.log", "earlier line\n");
  ::chmod(log_path().c_str(), 0644);
  start({"TESSORIM_LOG=trace", "COLORTERM=truecolor", "CLICOLOR_FORCE=1"});
  // This line ends a pass, so once it appears the log holds everything the checks below look for.
  ASSERT_TRUE(wait_for([&] { return count_lines_with(log_lines(), "Disabled bursting server-wide") >= 1; }, 3s))
      << read_file(log_path());
  stop();
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  // The log existed with mode 0644 before the start, so 0600 shows that the program also tightens
  // a file it did not create.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto lines = log_lines();
  ASSERT_GT(lines.size(), 5u);
  EXPECT_EQ(lines[0], "earlier line") << "the log is appended to";
  // A timestamp with six fractional digits and Z, a level padded to five characters, and no escape
  // character in the rest. The last part matters because the environment above asks for coloured
  // output.
  const std::regex form(R"(^\S+\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [^\x1b]*$)");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(std::regex_search(lines[i], form)) << lines[i];
  // The shared pieces log in the same form, without their module.
  EXPECT_GE(line_index(lines, " INFO", "libzel initialized successfully"), 0);
  EXPECT_GE(line_index(lines, "DEBUG", "Current idle time: 0, threshold 1.5"), 0);
  EXPECT_EQ(count_lines_with(lines, "tessorim_"), 0u);
}

TEST_F(BurstwatcherProgram, SymlinkedLogPathIsNotFollowed) {
  write("elsewhere", "");
  // The log path is a link to a file inside the root. The program must not write through it: the
  // target stays as it was, and the log line goes to stderr instead.
  fs::create_symlink(root_ / "elsewhere", log_path());
  start();
  EXPECT_EQ(wait_exit(), 74);
  EXPECT_EQ(read_file(root_ / "elsewhere"), "");
  const auto err = lines_of(read_file(root_ / "stderr"));
  ASSERT_EQ(err.size(), 1u);
  EXPECT_GE(line_index(err, " INFO", "Bursting Limits feature is not supported in current environment"), 0);
}

TEST_F(BurstwatcherProgram, MissingSettingsFileRunsDisabled) {
  make_available();
  write("etc/sysconfig/tessorim2", "log_level=debug\n");
  start();
  ASSERT_TRUE(wait_for([&] { return count_lines_with(log_lines(), "burstwatcher started") > 0; }, 3s))
      << read_file(log_path());
  const auto lines = log_lines();
  // Both positions are compared because the order counts: the warning about the defaults has to
  // come before the line that reports the resulting state.
  const long warned = line_index(lines, " WARN", "Burster config file not found, using defaults");
  ASSERT_GE(warned, 0);
  EXPECT_GT(line_index(lines, " INFO", "burstwatcher started, enabled=false"), warned);
}

TEST_F(BurstwatcherProgram, RestoresLeaveNoTraceAtTheInfoLevel) {
  make_available();
  settings("bursting_enabled=true\nbursting_critical_load_threshold=1.5\n");
  write("var/run/kolvarenix/effective-normal-limits", R"({"1005":{"cpu":100,"io":1}})");
  write("proc/zel/list", "10:k\n" + v10_row("10", "1005", "250"));
  start({"TESSORIM_LOG=not a filter!"});
  ASSERT_TRUE(wait_for([&] { return !read_file(setup_log()).empty(); }, 3s)) << read_file(log_path());
  stop();
  const auto lines = log_lines();
  EXPECT_EQ(count_lines_with(lines, "DEBUG "), 0u) << read_file(log_path());
  EXPECT_GE(line_index(lines, " INFO", "burstwatcher started, enabled=true"), 0);
}

// A critical pass every second (threshold 1.5): 1005, the list's first
// container, and 1007 differ from their normal CPU; 1006 does not.
class BurstwatcherRestores : public BurstwatcherProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(BurstwatcherRestores, SetsBurstingContainersBackToTheirNormalLimits) {
  const std::string codes = GetParam();
  make_available();
  write("etc/sysconfig/tessorim2", "log_level=debug\n");
  settings("bursting_enabled=TRUE\nbursting_critical_load_threshold=1.5\nbursting_critical_load_samples_num=3\n");
  // Limits come in two shapes, an object with named values and a plain array. 1006 has the same
  // CPU limit here as in the list, 250, and is the control that must be left alone.
  write("var/run/kolvarenix/effective-normal-limits",
        R"({"1005":{"cpu":100,"io":1024,"pmem":5000000000},"1006":{"cpu":250,"io":1},"1007":[100,2,3,4,5]})");
  write("proc/zel/list", "10:k\n" + v10_row("10", "1005", "250") + v10_row("10", "1006", "250") +
                             v10_row("0", "1007", "300") + v10_row("10", "4294967295", "1"));
  std::vector<std::string> env;
  if (!codes.empty()) env.push_back("ZEL_STUB_CODES=" + codes);
  start(env);
  // Values that the object does not name are passed as 0, and a pmem of 5000000000 is capped at
  // 4294967295, the largest 32-bit number. For 1007 the array 2,3,4,5 after the CPU limit arrives
  // as 3,2,5,4, because the call takes these values in another order.
  const std::string restored_1005 = "1005 100 0 1024 0 0 0 4294967295 0 0";
  const std::string restored_1007 = "1007 100 3 2 5 4 0 0 0 0";
  // Two calls per container mean two passes. The list file never changes, so the containers still
  // differ from their normal limits and are set again, whether or not the first call was accepted.
  ASSERT_TRUE(wait_for(
      [&] {
        const auto calls = lines_of(read_file(setup_log()));
        return count_lines_with(calls, restored_1005) >= 2 && count_lines_with(calls, restored_1007) >= 2;
      },
      4s))
      << read_file(setup_log()) << read_file(log_path());
  stop();
  const auto calls = lines_of(read_file(setup_log()));
  auto calls_for = [&calls](const std::string& id) {
    size_t n = 0;
    // rfind with position 0 tests for a prefix. The added space keeps 1005 from matching a longer
    // id such as 10051.
    for (const auto& c : calls) n += c.rfind(id + " ", 0) == 0;
    return n;
  };
  EXPECT_EQ(calls_for("1006"), 0u) << "equal CPU limits: no call";
  EXPECT_EQ(calls_for("4294967295"), 0u);
  // The two counts must add up to the whole record, so no other container was touched.
  EXPECT_EQ(calls_for("1005") + calls_for("1007"), calls.size());

  const auto lines = log_lines();
  EXPECT_GE(count_lines_with(lines, "DEBUG Current bursting zels: {1005, 1007}"), 2u);
  EXPECT_GE(count_lines_with(lines, "DEBUG Disabling bursting for ZEL 1005"), 2u);
  const size_t failed =
      count_lines_with(lines, " WARN Failed to set limits for ZEL 1005: zel_setup failed for ZEL 1005: error code -22");
  if (codes.empty()) {
    EXPECT_EQ(failed, 0u);
  } else {
    EXPECT_GE(failed, 2u) << "refused again in the next critical pass";
  }
  // "Disabled bursting server-wide" ends each pass, about a second apart.
  std::vector<double> at;
  // The seconds start at offset 17, after a date and time such as 2024-03-05T13:07:, and take nine
  // characters, as in 09.123456.
  for (const auto& l : lines)
    if (l.find("DEBUG Disabled bursting server-wide") != std::string::npos)
      at.push_back(std::stod(l.substr(17, 9)));  // seconds and fraction of the minute
  ASSERT_GE(at.size(), 2u);
  double gap = at[1] - at[0];
  // Only seconds within the minute are kept, so a pass at 59.8 followed by one at 0.8 gives -59,
  // and adding 60 restores the true gap of 1.
  if (gap < 0) gap += 60;
  EXPECT_GT(gap, 0.9);
  EXPECT_LT(gap, 1.5);
}

// The names are derived from the index, since a parameter such as 1005=-22 contains characters
// that a test name may not have.
INSTANTIATE_TEST_SUITE_P(Burstwatcher, BurstwatcherRestores, ::testing::Values("", "1005=-22"),
                         [](const auto& info) { return std::string(info.index == 0 ? "AllAccepted" : "OneRefused"); });

}  // namespace
}  // namespace tessorim
