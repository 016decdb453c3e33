/*
 * Checks how the identity of a calling process is judged, first in the test process itself and
 * then through a separate probe program. A table row names the caller to run as, the probe's
 * arguments and the exact text expected on standard output. The loop turns the row into an
 * argument vector, picks the matching launcher and compares what came back. Both tests need root:
 * the first expects to be host root, the second creates an account and runs the probe under other
 * identities.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/frame/caller_identity.hpp"
#include "tests/support/fixture_users.hpp"
#include "tests/support/run_as.hpp"

namespace tessorim::cli {
namespace {

using testing::ProgramRun;

std::string probe() { return std::string(TESSORIM_TEST_BUILD_DIR) + "/tests/cli_caller_probe"; }

// Takes the list by value, so putting the program path in front as argv[0] leaves the table row it
// came from unchanged.
std::vector<std::string> probe_args(std::vector<std::string> args) {
  args.insert(args.begin(), probe());
  return args;
}

TEST(CallerIdentity, ProcessOnTheHost) {
  TESSORIM_REQUIRE_ROOT();
  EXPECT_TRUE(caller_in_initial_userns());
  EXPECT_TRUE(current_caller().is_host_root());
}

// The probe's answers as host root, as an ordinary user, as root of a user
// namespace of its own and with a tmpfs in place of /proc.
TEST(CallerIdentity, ProbeUnderEachKindOfCaller) {
  TESSORIM_REQUIRE_ROOT();
  testing::FixtureUsers users;
  testing::FixtureUser user;
  // The account has to exist before the loop, which reads its uid and gid for the ordinary-user
  // rows.
  ASSERT_TRUE(users.add("tsmcaller", user));

  enum class As { HostRoot, User, ForeignRoot, FakeProc };
  struct Case {
    const char* name;
    As as;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"host root", As::HostRoot, {"userns"}, "true\n"},
      {"ordinary user", As::User, {"userns"}, "true\n"},
      {"foreign namespace", As::ForeignRoot, {"userns"}, "false\n"},
      {"tmpfs over /proc", As::FakeProc, {"userns"}, "false\n"},
      {"host root picks a server", As::HostRoot, {"server-id", "localhost", "web2"}, "web2\n"},
      {"user may not pick one", As::User, {"server-id", "localhost", "web2"}, "none\n"},
      {"user names the configured one", As::User, {"server-id", "localhost", "localhost"}, "localhost\n"},
      {"user asks nothing", As::User, {"server-id", "localhost"}, "localhost\n"},
      {"foreign root may not pick one", As::ForeignRoot, {"server-id", "localhost", "web2"}, "none\n"},
      {"foreign root names the configured one", As::ForeignRoot, {"server-id", "localhost", "localhost"},
       "localhost\n"},
      {"reports for host root", As::HostRoot, {"reporting", "production"}, "active\n"},
      {"no reports with env=testing", As::HostRoot, {"reporting", "TeStInG"}, "inactive\n"},
      {"no reports for a user", As::User, {"reporting", "production"}, "inactive\n"},
      {"no reports for foreign root", As::ForeignRoot, {"reporting", "production"}, "inactive\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto argv = probe_args(c.args);
    ProgramRun run;
    switch (c.as) {
      case As::HostRoot: run = testing::run_program(argv); break;
      case As::User: run = testing::run_as_user(user.uid, user.gid, argv); break;
      case As::ForeignRoot: run = testing::run_in_foreign_userns(argv); break;
      case As::FakeProc: run = testing::run_with_fake_proc(argv); break;
    }
    // Without a started process there is no status or output to compare, so the whole test stops
    // here. Answers such as "false" and "none" still come with exit status 0; the text alone
    // carries the answer.
    ASSERT_TRUE(run.started) << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

}  // namespace
}  // namespace tessorim::cli
