// What the report tools ask the helpers: the administrators' names (with
// the stand-in control-panel helper), the panel's user index, and the
// vexator control tool's status through a scripted runner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/host_paths.hpp"
#include "plugins/helpers/cpapi_client.hpp"
#include "plugins/helpers/user_index.hpp"
#include "plugins/helpers/vexctl_status.hpp"
#include "tests/plugins/helpers_fake_host.hpp"
#include "tests/plugins/helpers_fake_runner.hpp"
#include "tests/support/simulated_root.hpp"

namespace tessorim {
namespace {

using testing::FakeHelperHost;
using testing::FakeHelperRunner;
using Names = std::vector<std::string>;

TEST(CpapiAdmins, RepliesOfTheStandInHelper) {
  FakeHelperHost host;
  ASSERT_TRUE(host.installed());
  CpapiClient client(real_helper_runner(), real_clock());
  struct Case {
    const char* reply;
    std::optional<Names> names;  // none: the parse message
  };
  // White space around the array is accepted, and the names keep their order and their duplicates,
  // so root, admin, root comes back as three entries. A number in the array, text after it, an
  // object or an empty reply is a parse failure and not an empty list of administrators.
  const Case cases[] = {
      {"[]", Names{}},
      {" \n [\"root\", \"admin\", \"root\"] \n", Names{"root", "admin", "root"}},
      {"[1]", std::nullopt},
      {"[\"root\"] trailing", std::nullopt},
      {"{\"root\": 1}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    host.reply("cpapi", "admins", c.reply);
    auto admins = client.get_admins();
    if (c.names) {
      ASSERT_TRUE(admins.ok()) << c.reply << ": " << admins.error().message;
      EXPECT_EQ(admins.value(), *c.names) << c.reply;
    } else {
      ASSERT_FALSE(admins.ok()) << c.reply;
      // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
      // the message begins with this prefix.
      EXPECT_EQ(admins.error().message.rfind("failed to parse admins JSON: ", 0), 0u) << admins.error().message;
      // The parse error names what went wrong, not the reply itself.
      EXPECT_GT(admins.error().message.size(), std::string("failed to parse admins JSON: ").size());
      EXPECT_EQ(admins.error().message.find("output="), std::string::npos);
    }
  }
  // Nothing is cached: every question ran the helper.
  EXPECT_EQ(host.calls().size(), std::size(cases));
  // A logged call is the JSON text of one array: the helper's short name, then its arguments.
  EXPECT_EQ(host.calls().front(), R"(["cpapi", "admins"])");
}

TEST(CpapiAdmins, AFailingHelperPassesItsMessageOn) {
  FakeHelperHost host;
  ASSERT_TRUE(host.installed());
  // The reply is a valid empty list, so the error expected below can come from the exit status
  // alone: output of a failed run must not be taken as an answer.
  host.reply("cpapi", "admins", "[]");
  host.mode("cpapi", "admins", R"({"exit": 3, "stderr": "  panel is down\n"})");
  auto admins = CpapiClient(real_helper_runner(), real_clock()).get_admins();
  ASSERT_FALSE(admins.ok());
  // The stderr text "  panel is down\n" is trimmed at both ends before it is appended to the
  // program path and the exit status.
  EXPECT_EQ(admins.error().message, FakeHelperHost::cpapi() + " exited with exit status: 3: panel is down");
}

UserInfo record(int64_t uid, std::string name, std::string domain, std::string reseller) {
  UserInfo u;
  u.uid = uid;
  u.username = std::move(name);
  u.domain = std::move(domain);
  u.reseller = std::move(reseller);
  return u;
}

// Three records hold two different names, so the index has two entries. The pair for alice must
// come whole from uid 1000, old.example with res0, and must not mix the domain of one record with
// the reseller of the other.
TEST(UserIndex, NamesAreExactAndTheLowerUidWins) {
  // The same name under two uids, in either order: the lower uid's pair.
  for (bool lower_first : {true, false}) {
    std::vector<UserInfo> records = {record(1001, "alice", "a.example", "res1"),
                                     record(1000, "alice", "old.example", "res0"),
                                     record(1002, "bob", "", "root")};
    if (!lower_first) std::swap(records[0], records[1]);
    const UserIndex index = index_users_by_name(records);
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(user_domain(index, "alice"), "old.example");
    EXPECT_EQ(user_reseller(index, "alice"), "res0");
    // An empty domain is a value and differs from nullopt, which the lookups below return for a
    // name that is not in the index.
    EXPECT_EQ(user_domain(index, "bob"), "");  // stored as given
    EXPECT_EQ(user_reseller(index, "bob"), "root");
    // A change of case, a trailing blank and the empty string all miss, so a caller has to pass
    // the name exactly as it was recorded.
    for (const char* missing : {"Alice", "alice ", "", "carol"}) {
      EXPECT_EQ(user_domain(index, missing), std::nullopt) << missing;
      EXPECT_EQ(user_reseller(index, missing), std::nullopt) << missing;
    }
  }
}

// Puts a file at the control tool's path under a simulated root and scripts its answers through
// the fake runner. The file's content does not matter to these tests; that a regular file exists
// there does, as the test with the absent tool shows.
class VexctlListTest : public ::testing::Test {
 protected:
  void SetUp() override { root.write(paths::kVexctl, "#!/bin/sh\n"); }
  std::string program() const { return paths::host_path(paths::kVexctl).string(); }
  // The caller check is handed over as a callable, so a test can play an ordinary user without
  // changing its own user id.
  VexctlStatus list(bool host_root = true) {
    return vexctl_list([host_root] { return host_root; }, runner);
  }

  testing::SimulatedRoot root;
  FakeHelperRunner runner;
};

TEST_F(VexctlListTest, StatesOfTheControlTool) {
  using Context = std::map<std::string, std::string>;
  // The context that goes with the socket warning is fixed: it holds nothing from the tool's
  // output, unlike the general error, which carries the trimmed stderr under "output".
  const Context socket_context{{"command", "service db_vexator restart"}, {"util", "MySQL vexator"}};
  struct Case {
    const char* name;
    std::string out;
    int exit_code;
    std::string err;
    VexctlStatus expected;
  };
  // The order of precedence shows in the rows. The socket text on stdout decides first, even with
  // exit 0 or with "boom" on stderr. Next, a non-zero exit or a stderr that is not empty gives the
  // general error; a lone newline is enough, though it trims to "". What remains is enabled,
  // whatever stdout lists. A byte that is not valid UTF-8, such as 0xFF, is replaced by U+FFFD,
  // the bytes EF BF BD.
  const Case cases[] = {
      {"silent success", "", 0, "", {"enabled", {}, {}}},
      {"listing only", "db1 enabled\n", 0, "", {"enabled", {}, {}}},
      {"socket beats the status", "error: can't connect to socket /run/x\n", 1, "boom",
       {"error", kVexctlSocketWarning, socket_context}},
      {"socket among bad bytes", "\xff can't connect to socket", 0, "", {"error", kVexctlSocketWarning, socket_context}},
      {"failing silently", "", 2, "", {"error", kVexctlErrorWarning, Context{{"output", ""}}}},
      {"a newline on stderr", "", 0, "\n", {"error", kVexctlErrorWarning, Context{{"output", ""}}}},
      {"stderr trimmed and made UTF-8", "", 0, "  slow \xff\n", {"error", kVexctlErrorWarning,
                                                                  Context{{"output", "slow \xEF\xBF\xBD"}}}},
  };
  for (const Case& c : cases) {
    // The script for "list" is set anew in each round, so one runner serves the whole table and
    // its call log grows with it.
    runner.reply("list", c.out, c.exit_code, c.err);
    EXPECT_EQ(list(), c.expected) << c.name;
  }
  const auto calls = runner.calls();
  // Guards the indexing of calls[0] below.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].program, program());
  EXPECT_EQ(calls[0].args, Names{"list"});
  EXPECT_EQ(calls[0].timeout_secs, 15u);
}

TEST_F(VexctlListTest, RunnerFailuresBecomeErrorStates) {
  // Past the time-out the runner's own text is the output.
  runner.fail("list", program() + " timed out after 15s");
  EXPECT_EQ(list(), (VexctlStatus{"error", kVexctlErrorWarning,
                                  std::map<std::string, std::string>{{"output", program() + " timed out after 15s"}}}));
  // A failed start is told by the system's text alone.
  runner.fail("list", "failed to spawn " + program() + ": Permission denied (os error 13)");
  // The prefix "failed to spawn <program>: " is cut off and the rest stands in the second field,
  // where the other errors have their fixed warning; the context stays empty.
  EXPECT_EQ(list(), (VexctlStatus{"error", "Permission denied (os error 13)", {}}));
}

TEST_F(VexctlListTest, AbsentToolOrOrdinaryCallerNeverRuns) {
  // The tool is present here, yet a caller who is not root gets enabled without a run.
  EXPECT_EQ(list(false), (VexctlStatus{"enabled", {}, {}}));
  root.remove(paths::kVexctl);
  EXPECT_EQ(list(true), (VexctlStatus{"disabled", {}, {}}));
  // A directory at the tool's path counts as no tool, so a plain test for existence would not be
  // enough.
  std::filesystem::create_directories(paths::host_path(paths::kVexctl));
  EXPECT_EQ(list(true), (VexctlStatus{"disabled", {}, {}}));
  // Covers the three questions above together: none of them reached the runner.
  EXPECT_TRUE(runner.calls().empty());
}

TEST(VexConfigPresent, EitherSettingsFile) {
  testing::SimulatedRoot root;
  EXPECT_FALSE(vex_config_present());
  root.write(paths::kVexatorConfig, "<x/>");
  EXPECT_TRUE(vex_config_present());
  root.remove(paths::kVexatorConfig);
  // An empty file is enough: presence counts, not content.
  root.write(paths::kVexatorRunConfig, "");
  EXPECT_TRUE(vex_config_present());
  // A dangling link counts as absent.
  root.remove(paths::kVexatorRunConfig);
  // The link itself exists while its target does not, so the check has to follow links.
  std::filesystem::create_symlink("/nonexistent-vexator.xml", paths::host_path(paths::kVexatorRunConfig));
  EXPECT_FALSE(vex_config_present());
}

}  // namespace
}  // namespace tessorim
