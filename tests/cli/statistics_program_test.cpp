// kolvarenix-statistics as a program on a simulated root: the exit
// statuses, the one JSON line for every outcome, the caller checks run as
// root, as an ordinary user and in a foreign user namespace, and the
// vexator status through the vexctl stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/statistics_program_fixture.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using testing::kNobody;
using testing::ProgramRun;
using testing::read_file;
using testing::shape;
using testing::StatisticsProgram;
using testing::write_file;

TEST_F(StatisticsProgram, StatusesAndOneLineForEveryOutcome) {
  ProgramRun bare = tool({});
  EXPECT_EQ(bare.exit_code, 255);
  EXPECT_EQ(bare.out, "Only JSON mode supported for now\n");

  for (const std::vector<std::string>& usage : std::vector<std::vector<std::string>>{
           {"--limit", "-1"}, {"--limit", "4294967296"}, {"--percentage", "abc"}, {"--period", "1h", "--period", "2h"}}) {
    ProgramRun r = tool(usage);
    EXPECT_EQ(r.exit_code, 2) << usage[0];
    EXPECT_TRUE(r.out.empty()) << usage[0];
    EXPECT_FALSE(r.err.empty()) << usage[0];
  }

  struct Case {
    std::vector<std::string> args;
    std::string document;
  };
  const Case cases[] = {
      {{"-j", "--time-unit", "Dynamic"},
       R"({"result":"Invalid --time-unit value: Dynamic","timestamp":N,"mySqlVex":"enabled"})"},
      {{"-j", "--time-unit", "0m"}, R"({"result":"Invalid --time-unit value: 0m","timestamp":N,"mySqlVex":"enabled"})"},
      {{"-j", "--by-fault", "mem"},
       R"({"result":"\"mem\" is an invalid --by-fault; must be one of: any, cpu, io, iops, ep, nproc, pmem, vmem",)"
       R"("timestamp":N,"mySqlVex":"enabled"})"},
      // A message that is not UTF-8 still makes a document.
      {{"-j", "--time-unit", "\xff"},
       "{\"result\":\"Invalid --time-unit value: \xEF\xBF\xBD\",\"timestamp\":N,\"mySqlVex\":\"enabled\"}"},
      {{"-j", "--period", "1h", "--by-fault", "CPU", "--show", "mysql"},
       R"({"result":"success","timestamp":N,"users":[],"resellers":[],"mySqlVex":"enabled"})"},
      {{"--id=-5", "-j"}, R"({"result":"success","timestamp":N,"user":[],"mySqlVex":"enabled"})"},
      {{"-j", "--server_id", "other", "--from", "2024-05-01", "10:00"},
       R"({"result":"success","timestamp":N,"users":[],"resellers":[],"mySqlVex":"enabled"})"},
      {{"-j", "-f", "2024-05-01", "-t", "2024-05-01"},
       R"j({"result":"--from (1714521600) must be before --to (1714521600)","timestamp":N,"mySqlVex":"enabled"})j"},
      {{"-j", "--for-reseller", "r1", "--id", "1234"},
       R"({"result":"Permission denied. User with id 1234 does not belong reseller `r1`","timestamp":N,)"
       R"("mySqlVex":"enabled"})"},
      // Values of the caller's that are not UTF-8 still get their message.
      {{"-j", "--for-reseller", "r\xff", "--id", "1234"},
       "{\"result\":\"Permission denied. User with id 1234 does not belong reseller `r\xEF\xBF\xBD`\",\"timestamp\":N,"
       "\"mySqlVex\":\"enabled\"}"},
      {{"-j", "--domain", "d\xff"},
       "{\"result\":\"No domain matching 'd\xEF\xBF\xBD' (tried name, then docroot, then numeric id)\",\"timestamp\":N,"
       "\"mySqlVex\":\"enabled\"}"},
  };
  write_file(root_ / "var/lib/fakehelpers/cpapi/reseller-users.json", "[]");
  ::setenv("TZ", "UTC", 1);
  for (const Case& c : cases) {
    ProgramRun r = tool(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[1];
    EXPECT_EQ(shape(r.out), c.document);
    EXPECT_EQ(r.err, "") << c.args[1];
  }
  ::unsetenv("TZ");
}

TEST_F(StatisticsProgram, CallersOutsideTheHostRootGetPermissionDenied) {
  vexctl_mode("socket");
  const std::string denied_enabled = R"({"result":"Permission denied","timestamp":N,"mySqlVex":"enabled"})";
  ProgramRun foreign = testing::run_in_foreign_userns(argv({"-j"}));
  EXPECT_EQ(foreign.exit_code, 0);
  EXPECT_EQ(shape(foreign.out), denied_enabled);

  ProgramRun other_server = as_nobody({"-j", "--server_id", "other"});
  EXPECT_EQ(other_server.exit_code, 0) << other_server.err;
  EXPECT_EQ(shape(other_server.out), denied_enabled);
  ProgramRun own = as_nobody({"-j", "--server-id", "web1", "--id", "0", "-r", "r1"});
  EXPECT_EQ(shape(own.out), R"({"result":"success","timestamp":N,"user":[],"mySqlVex":"enabled"})");
  // Neither of them ran the control tool.
  EXPECT_FALSE(fs::exists(vexctl_calls())) << read_file(vexctl_calls());
}

TEST_F(StatisticsProgram, VexatorStatusOfTheControlTool) {
  struct Case {
    const char* mode;
    std::string tail;  // the document after "timestamp"
  };
  const Case cases[] = {
      {"ok", R"("mySqlVex":"enabled"})"},
      {"socket",
       R"("mySqlVex":"error","warning":"%(util)s is disabled in the system. Please, run \"%(command)s\" to start )"
       R"(the service","context":{"command":"service db_vexator restart","util":"MySQL vexator"}})"},
      {"fail", R"("mySqlVex":"error","warning":"vexctl error: %(output)s","context":{"output":""}})"},
      {"stderr", R"("mySqlVex":"error","warning":"vexctl error: %(output)s","context":{"output":"vexctl: list is slow"}})"},
  };
  for (const Case& c : cases) {
    vexctl_mode(c.mode);
    ProgramRun r = tool({"-j", "--time-unit", "bad"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(shape(r.out), R"({"result":"Invalid --time-unit value: bad","timestamp":N,)" + c.tail) << c.mode;
  }
  EXPECT_EQ(read_file(vexctl_calls()), "list\nlist\nlist\nlist\n");

  fs::remove(root_ / "usr/sbin/vexctl");
  EXPECT_EQ(shape(tool({"-j", "--server_id", "other"}).out),
            R"({"result":"success","timestamp":N,"users":[],"resellers":[],"mySqlVex":"disabled"})");
}

TEST_F(StatisticsProgram, AHangingControlToolCostsItsTimeOut) {
  vexctl_mode("hang");
  const auto start = std::chrono::steady_clock::now();
  ProgramRun r = tool({"-j", "--id", "1"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0);
  const std::string program = (root_ / "usr/sbin/vexctl").string();
  EXPECT_EQ(shape(r.out), R"({"result":"success","timestamp":N,"user":[],"mySqlVex":"error",)"
                          R"("warning":"vexctl error: %(output)s","context":{"output":")" +
                              program + R"( timed out after 15s"}})");
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(45));
}

TEST_F(StatisticsProgram, AnUnreachableDatabaseIsOneFailureLine) {
  fs::remove(root_ / "usr/sbin/vexctl");
  // Port 1 on loopback: nothing listens there.
  settings("db_type=postgresql\nconnect_string=postgresql://stats:pw@127.0.0.1:1/tessorim2\nenv=testing\n");
  ProgramRun r = tool({"-j"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(shape(r.out), R"({"result":"Failed to connect to database","timestamp":N,"mySqlVex":"disabled"})");
  EXPECT_EQ(r.err, "");
  settings("db_type=nosuchdb\n");
  // The document has no place for causes: the reason is in the message.
  EXPECT_EQ(shape(tool({"-j"}).out), R"({"result":"Failed to load config: Configuration error: Unknown db_type: )"
                                     R"(nosuchdb","timestamp":N,"mySqlVex":"disabled"})");
}

TEST_F(StatisticsProgram, AClosedStandardOutputEndsItOnSigpipe) {
  // The reader is gone before the program starts, and the program starts
  // with SIGPIPE ignored: its first write must still end it, silently.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const fs::path err_file = root_ / "stderr.txt";
  const std::string prog = program();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execl(prog.c_str(), prog.c_str(), "-j", "--time-unit", "bad", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_EQ(read_file(err_file), "");
}

}  // namespace
}  // namespace tessorim
