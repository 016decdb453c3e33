// kolvarenix-top's command line, the daemon state from its PID file and
// the regular users' names.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/top/regular_users.hpp"
#include "cli/top/top_cli.hpp"
#include "core/users.hpp"
#include "tests/support/simulated_root.hpp"

// Exercises the top viewer's command line parser, its reading of the daemon state and its table of
// regular users. The parser cases pass argument vectors and look at the returned status, the
// filled record and the two text streams; an empty status means that the program goes on. The
// daemon cases write PID files that name real child processes, which are started with the
// environment declared here and must have finished their exec before their command lines are
// compared. The user cases work on a given list, on this host's accounts and on a login.defs under
// a simulated root.
extern char** environ;

namespace tessorim::top {
namespace {

struct CliCase {
  std::vector<std::string> args;
  int status;  // -1: parsing goes on
};

TEST(TopCli, AcceptsTheOptionsAndRefusesUsageErrors) {
  // The limit of --max is that of an unsigned 64-bit number: 18446744073709551615 is 2^64 - 1 and
  // passes, one more is a usage error. A leading plus is taken, while a sign below zero, a
  // fraction, a blank or an empty value is not. The sort key is not checked at this stage, so
  // "anything" passes.
  const std::vector<CliCase> cases = {
      {{}, -1},
      {{"--max", "+7"}, -1},
      {{"--max", "0"}, -1},
      {{"-m18446744073709551615"}, -1},
      {{"--max", "-1"}, 2},
      {{"--max", "1.5"}, 2},
      {{"--max", ""}, 2},
      {{"--max="}, 2},
      {{"--max", " 7"}, 2},
      {{"--max", "18446744073709551616"}, 2},
      {{"--max", "1", "--max", "2"}, 2},
      {{"--max"}, 2},
      {{"--json", "--json"}, 2},
      {{"-j", "--json"}, 2},
      {{"--json=1"}, 2},
      {{"-r", "a", "-r", "b"}, 2},
      {{"-f"}, 2},
      {{"extra"}, 2},
      {{"--help"}, 0},
      {{"-V"}, 0},
      {{"--order-by", "anything"}, -1},
  };
  for (const CliCase& c : cases) {
    // Each case gets its own record and streams, so text left by one case cannot decide the checks
    // of the next.
    Cli cli;
    std::ostringstream out, err;
    const std::optional<int> status = parse_top_cli(c.args, cli, out, err);
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    // An empty status is folded into the table's -1; the arguments are shown in brackets so that
    // empty and blank ones can be seen in a failure.
    EXPECT_EQ(status.value_or(-1), c.status) << shown << "\n" << err.str();
    // A usage error has to explain itself on the error stream and leave the output stream empty,
    // since a caller may be reading JSON there.
    if (c.status == 2) {
      EXPECT_FALSE(err.str().empty()) << shown;
      EXPECT_TRUE(out.str().empty()) << shown;
    }
  }
}

TEST(TopCli, FillsTheRecord) {
  Cli defaults;
  std::ostringstream out, err;
  ASSERT_FALSE(parse_top_cli({}, defaults, out, err).has_value());
  EXPECT_FALSE(defaults.json);
  EXPECT_FALSE(defaults.hide_mysql);
  EXPECT_FALSE(defaults.domains);
  // An option given with an empty value would still count as set here, so this checks absence and
  // not emptiness.
  EXPECT_FALSE(defaults.username || defaults.for_reseller || defaults.domain);
  EXPECT_EQ(defaults.max, 25u);
  EXPECT_EQ(defaults.order_by, "cpu");

  Cli cli;
  // Mixes separate values with one attached to its short option (-dexample). "IO" comes back in
  // capitals, so the parser does not change the case of the sort key.
  ASSERT_FALSE(parse_top_cli({"-j", "--hide-mysql", "-u", "bo", "-r", "x", "-dexample", "--max", "+7", "-o", "IO",
                              "--domains"},
                             cli, out, err)
                   .has_value())
      << err.str();
  EXPECT_TRUE(cli.json && cli.hide_mysql && cli.domains);
  EXPECT_EQ(cli.username, "bo");
  EXPECT_EQ(cli.for_reseller, "x");
  EXPECT_EQ(cli.domain, "example");
  EXPECT_EQ(cli.max, 7u);
  EXPECT_EQ(cli.order_by, "IO");

  Cli long_forms;
  ASSERT_FALSE(parse_top_cli({"--for-reseller=r", "--username=", "--order-by=mysql_cpu"}, long_forms, out, err)
                   .has_value());
  EXPECT_EQ(long_forms.for_reseller, "r");
  // An empty text after the equals sign is a value of its own here, unlike "--max=", which needs a
  // number.
  EXPECT_EQ(long_forms.username, "");
  EXPECT_EQ(long_forms.order_by, "mysql_cpu");

  std::ostringstream help, version;
  Cli unused;
  EXPECT_EQ(parse_top_cli({"--help"}, unused, help, err), 0);
  EXPECT_NE(help.str().find("Return data in JSON format (required)"), std::string::npos);
  EXPECT_NE(help.str().find("Include per-domain usage for isolated accounts"), std::string::npos);
  EXPECT_EQ(parse_top_cli({"--version"}, unused, version, err), 0);
  EXPECT_NE(version.str().find("kolvarenix-top 3.0.0"), std::string::npos);
}

// A child process that lives until the test ends it.
class Child {
 public:
  // The program path and argv[0] are separate, which lets /bin/sleep run under the daemon's name.
  // The arguments are taken by value because posix_spawn wants writable pointers, and these stay
  // valid until the call returns.
  Child(const std::string& program, std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, raw.data(), environ) != 0) pid_ = -1;
  }
  ~Child() { end(); }
  pid_t pid() const { return pid_; }
  void end() {
    // A failed spawn leaves -1, which must not reach kill: there -1 addresses every process the
    // caller may signal, and 0 its own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(TopDaemonState, FromThePidFile) {
  testing::SimulatedRoot root;
  const std::filesystem::path dir = root.path();
  Child daemon("/bin/sleep", {"tessorim-server", "60"});
  Child other("/bin/sleep", {"sleep", "60"});
  ASSERT_GT(daemon.pid(), 0);
  ASSERT_GT(other.pid(), 0);
  // Runs to its end and is waited for below, which gives a number that was a real PID but no
  // longer names a process.
  Child reaped("/bin/true", {"true"});
  const pid_t reaped_pid = reaped.pid();
  ::waitpid(reaped_pid, nullptr, 0);
  // /proc shows a spawned child's new command line once exec is done.
  for (int i = 0; i < 1000; ++i) {
    // Entries in cmdline end with a NUL, so reading up to the first one yields argv[0]. The loop
    // waits about a second at most; if the name has not appeared by then, the Running cases below
    // report it.
    std::ifstream in("/proc/" + std::to_string(daemon.pid()) + "/cmdline");
    std::string first;
    std::getline(in, first, '\0');
    if (first == "tessorim-server") break;
    ::usleep(1000);
  }

  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    DaemonState state;
  };
  // Text that cannot be had at all means Stopped, while text that does not lead to a live daemon
  // means Dead. 2147483648 is one above the largest signed 32-bit number. Blanks around the number
  // are accepted.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, DaemonState::Stopped},
      {"not UTF-8", std::string("\xff\xfe"), DaemonState::Stopped},
      {"zero", "0", DaemonState::Dead},
      {"negative", "-5", DaemonState::Dead},
      {"letters", "abc", DaemonState::Dead},
      {"empty", "", DaemonState::Dead},
      {"above i32", "2147483648", DaemonState::Dead},
      {"reaped", std::to_string(reaped_pid) + "\n", DaemonState::Dead},
      {"the daemon", std::to_string(daemon.pid()) + "\n", DaemonState::Running},
      {"the daemon, spaced", " " + std::to_string(daemon.pid()) + " \n", DaemonState::Running},
      {"another program", std::to_string(other.pid()) + "\n", DaemonState::Dead},
  };
  for (const Case& c : cases) {
    const std::filesystem::path pid_file = dir / "tessorim.pid";
    std::filesystem::remove(pid_file);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the state is read.
    if (c.text) std::ofstream(pid_file, std::ios::binary) << *c.text;
    EXPECT_EQ(daemon_running(pid_file), c.state) << c.name;
  }
  // A PID file that cannot be read as a file: Stopped.
  std::filesystem::create_directories(dir / "a-directory");
  EXPECT_EQ(daemon_running(dir / "a-directory"), DaemonState::Stopped);

  // A live process whose command line cannot be read still counts.
  const std::filesystem::path pid_file = dir / "tessorim.pid";
  std::ofstream(pid_file, std::ios::trunc) << other.pid() << "\n";
  // The same process was Dead above, where its command line could be read and named another
  // program. With a proc folder that does not exist there is no name to compare, and being alive
  // is enough.
  EXPECT_EQ(daemon_running(pid_file, dir / "no-proc"), DaemonState::Running);
  other.end();
  EXPECT_EQ(daemon_running(pid_file), DaemonState::Dead);
}

TEST(TopRegularUsers, FirstNameOfAUidWins) {
  const RegularUserNames names = regular_user_names_from({{1000, "first"}, {1001, "b"}, {1000, "second"}});
  // Stops the test here if an entry is missing, because at() would throw on an absent uid.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at(1000), "first");
  EXPECT_EQ(names.at(1001), "b");

  // On this host's database: no system user (root included) is named.
  const uint32_t uid_min = read_uid_min();
  for (const auto& [uid, name] : regular_user_names()) EXPECT_GE(uid, uid_min) << name;
  // Checked apart from the loop, which would let uid 0 through on a host whose minimum is 0.
  EXPECT_EQ(regular_user_names().count(0), 0u);
}

TEST(TopRegularUsers, UidRangeFromLoginDefs) {
  testing::SimulatedRoot root;
  // No login.defs has been written under the simulated root yet, so this is the built-in default.
  EXPECT_EQ(read_uid_max(), 60000u);
  root.write("/etc/login.defs", "UID_MAX x\nUID_MAXIMUM 5\n  UID_MAX \t +70000  \r\nUID_MAX 80000\nUID_MIN 1000\n");
  // "UID_MAXIMUM" starts with the key, as the reading rule has it.
  EXPECT_EQ(read_uid_max(), 5u);
  // Without the longer key, the first line with a readable number wins: "x" is passed over,
  // "+70000" is read despite the blanks, the tab and the carriage return, and 80000 comes too
  // late.
  root.write("/etc/login.defs", "UID_MAX x\n  UID_MAX \t +70000  \r\nUID_MAX 80000\nUID_MIN 1000\n");
  EXPECT_EQ(read_uid_max(), 70000u);
  EXPECT_EQ(read_uid_min(), 1000u);
}

}  // namespace
}  // namespace tessorim::top
