// kolvarenix-statsnotifier: the settings reading and the permission
// decision's reply readers in process, and the program on a simulated root
// with the control-panel, isolation and settings-reader stand-ins, run as
// root, as the account itself and in a foreign user namespace.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/statsnotifier/child_programs.hpp"
#include "cli/statsnotifier/key_value_file.hpp"
#include "cli/statsnotifier/permission.hpp"
#include "tests/support/fixture_users.hpp"
#include "tests/support/run_as.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using namespace statsnotifier;
using testing::ProgramRun;

// A file that cannot be opened reads as an empty string, so a missing log fails a text comparison
// and does not stop the test by itself.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the missing parent directories and replaces any earlier content. Binary mode keeps
// carriage returns and odd bytes as given, and the temporary stream is closed at the end of the
// statement, so a program started next sees the whole text.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(StatsnotifierSettings, KeyValueLinesAndTruth) {
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("tessorim-sn-" + std::to_string(::getpid()));
  write_file(dir / "a.cfg",
             "# comment\n; other\nnotify_customer = yes\nNOTIFY_CUSTOMER\r\n  Notify_Admin=N  \nNOTIFY_ADMIN=Y\nEMPTY=\n");
  SettingsMap m = read_key_value_file(dir / "a.cfg");
  // Keys are trimmed and upper-cased, so the two spellings of the admin key count once. The bare
  // NOTIFY_CUSTOMER line has no equals sign and is skipped, leaving the earlier "yes" in place. A
  // key with nothing after the sign is still kept, with an empty value.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["NOTIFY_CUSTOMER"], "yes");
  EXPECT_EQ(m["NOTIFY_ADMIN"], "Y");  // the later line wins
  EXPECT_EQ(m["EMPTY"], "");
  // One byte that is not UTF-8 discards the whole file, and the caller cannot tell this from a
  // missing file.
  write_file(dir / "bad.cfg", std::string("NOTIFY_CUSTOMER=\xff\n"));
  EXPECT_TRUE(read_key_value_file(dir / "bad.cfg").empty());
  EXPECT_TRUE(read_key_value_file(dir / "missing.cfg").empty());
  fs::remove_all(dir);

  // The accepted words match in any case. They are wrapped in std::string because the parameter is
  // optional: a key that was never set, passed as nullopt, counts as false.
  for (const char* yes : {"yes", "True", "y", "1", "TRUE"}) EXPECT_TRUE(is_truthy(std::string(yes))) << yes;
  // Blanks are not trimmed here, so a leading space is enough to make the word false.
  for (const char* no : {"on", "2", "no", "", " yes"}) EXPECT_FALSE(is_truthy(std::string(no))) << no;
  EXPECT_FALSE(is_truthy(std::nullopt));
}

// A reply that does not have the expected shape throughout falls back to "root". In the first row
// the first user's reseller wins over the second's, but a null in a later entry spoils the whole
// reply even though the first entry names res1.
TEST(StatsnotifierPermission, ResellerAndAdminReplies) {
  struct Case {
    const char* reply;
    const char* reseller;
  };
  const Case cases[] = {
      {R"( {"users":[{"reseller":"res1","username":"a"},{"reseller":"x"}]} )", "res1"},
      {R"({"users":[]})", "root"},
      {R"({"users":[{"reseller":""}]})", "root"},
      {R"({"users":[{"reseller":"res1"}]} x)", "root"},
      {R"({"users":[{"username":"a"}]})", "root"},
      {R"({"users":[{"reseller":null}]})", "root"},
      {R"({"users":[{"reseller":"res1"},{"reseller":null}]})", "root"},
      {R"([])", "root"},
  };
  for (const auto& c : cases) EXPECT_EQ(reseller_from_reply(c.reply), c.reseller) << c.reply;

  EXPECT_EQ(admins_from_reply(" [\"root\",\"adm\"] \n"), (std::vector<std::string>{"root", "adm"}));
  // An empty list is a valid answer and differs from nullopt, which stands for a reply that is not
  // an array of strings.
  EXPECT_EQ(admins_from_reply("[]"), std::vector<std::string>{});
  EXPECT_EQ(admins_from_reply("[1]"), std::nullopt);
  EXPECT_EQ(admins_from_reply("{}"), std::nullopt);
  // Control characters become visible escapes, which keeps text that contains a newline on a
  // single log line.
  EXPECT_EQ(escape_controls("boom\n\t\x01"), "boom\\n\\t\\x01");
}

// ---- the program ----

class StatsnotifierProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORIM_REQUIRE_ROOT();
    fs::create_directories(root_ / "var/log");
    // Both directories are then set to 0755, so that a process running as the account can reach
    // its home below them whatever the umask is.
    fs::create_directories(root_ / "home");
    ::chmod(root_.c_str(), 0755);
    ::chmod((root_ / "home").c_str(), 0755);
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
    ::unsetenv("TESSORIM_LOG");
    const std::string testing_dir = std::string(TESSORIM_TEST_BUILD_DIR) + "/testing";
    ASSERT_EQ(testing::run_program({testing_dir + "/helpers/install-fake-helpers", root_.string()}).exit_code, 0);
    ASSERT_EQ(testing::run_program({"/bin/sh", testing_dir + "/kelpix/install-kelpix", root_.string()}).exit_code, 0);
    // The user database names a host path (useradd's default home, never
    // made on the machine); on the simulated host it lies under the root.
    ASSERT_TRUE(users_.add("snalice", alice_));
    const struct passwd* pw = ::getpwnam(alice_.name.c_str());
    ASSERT_TRUE(pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/');
    // The strings are joined by hand because the home is an absolute path: the path operator /
    // would drop root_ and point at the real machine. The home is copied at once, since getpwnam
    // returns storage that a later call may overwrite.
    home_ = root_.string() + pw->pw_dir;
    fs::create_directories(home_);
    // The directory was made by root, so it is handed over for the account to create its own files
    // in it.
    ASSERT_EQ(::chown(home_.c_str(), alice_.uid, alice_.gid), 0);
    // By default the account belongs to the reseller root, who is also the only admin. Tests
    // overwrite these replies to change the decision.
    cpapi("user-info-sys." + std::to_string(alice_.uid), R"({"users":[{"reseller":"root"}],"unresolved":[]})");
    cpapi("admins", R"(["root"])");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Sets the canned reply for one panel query. The file is named after the query, with its
  // argument joined by a dot, and a second call replaces the reply during a test.
  void cpapi(const std::string& name, const std::string& reply) {
    write_file(root_ / "var/lib/fakehelpers/cpapi" / (name + ".json"), reply);
  }
  // All three files are written on each call, so a failure set up earlier does not carry over into
  // the next reply.
  void reader(const std::string& reply, int exit_code = 0, const std::string& err = "") {
    const fs::path dir = root_ / "var/lib/fakeconfigsreader";
    write_file(dir / "reply", reply);
    write_file(dir / "exit", std::to_string(exit_code));
    write_file(dir / "stderr", err);
  }
  std::string program() const { return std::string(TESSORIM_TEST_BUILD_DIR) + "/bin/kolvarenix-statsnotifier"; }
  // Runs the program with the test's own identity, which is root because SetUp demands it;
  // as_alice runs the same binary under the account's uid and gid.
  ProgramRun tool(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    return testing::run_program(args);
  }
  ProgramRun as_alice(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    return testing::run_as_user(alice_.uid, alice_.gid, args);
  }
  std::string id() const { return std::to_string(alice_.uid); }
  // The state lies in whether this file exists: present means the account turned its notifications
  // off.
  fs::path marker() const { return home_ / ".tessorim/tessorim_notifications_off"; }
  std::string log() const { return read_file(root_ / "var/log/tessorim3.log"); }
  // The tests compare this record in full, so an isolation command run by an earlier query would
  // show up as an extra line.
  std::string calls() const { return read_file(root_ / "var/lib/fakekelpix/calls.log"); }
  // The reply with its timestamp replaced by N.
  static std::string shape(const std::string& out) {
    return std::regex_replace(out, std::regex(R"("timestamp":\d+)"), "\"timestamp\":N");
  }

  // The path is the same for every test in this process, so each TearDown has to remove it before
  // the next SetUp builds it again.
  fs::path root_ = fs::temp_directory_path() / ("tessorim-sn-root-" + std::to_string(::getpid()));
  testing::FixtureUsers users_;
  testing::FixtureUser alice_;
  fs::path home_;
};

TEST_F(StatsnotifierProgram, CommandLineAndRefusals) {
  ProgramRun help = tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Every option says what it does.
  EXPECT_NE(help.out.find("--id ID"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("The account (uid) whose notification setting is shown or set"), std::string::npos)
      << help.out;
  ProgramRun v = tool({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "kolvarenix-statsnotifier 3.0.0\n");
  ProgramRun plain = tool({"--id", id()});
  // Both refusals print plain text on standard output with status 255, unlike usage errors, which
  // give status 2 and leave standard output empty.
  EXPECT_EQ(plain.exit_code, 255);
  EXPECT_EQ(plain.out, "Only JSON mode supported for now\n");
  ProgramRun no_id = tool({"--json"});
  EXPECT_EQ(no_id.exit_code, 255);
  EXPECT_EQ(no_id.out, "Please, specify user id via --id option\n");
  // The id must fit in an unsigned 32-bit number, so 4294967296 is one too many. For --notifyUser,
  // neither yes nor an empty word is taken.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--json", "--id", "4294967296"}, {"--json", "--id", "-1"}, {"--json", "--id", "abc"},
           {"--json", "--id", "1", "--notifyUser", "yes"}, {"--json", "--id", "1", "--notifyUser", ""}}) {
    ProgramRun r = tool(bad);
    EXPECT_EQ(r.exit_code, 2) << bad.back();
    EXPECT_EQ(r.out, "") << bad.back();
  }
  ProgramRun ns = testing::run_in_foreign_userns({program(), "--json", "--id", id()});
  // The refusal is a normal JSON reply with status 0, so a caller has to read the result field and
  // not rely on the exit code.
  EXPECT_EQ(ns.exit_code, 0);
  EXPECT_EQ(shape(ns.out), "{\"result\":\"error: permission denied\",\"timestamp\":N}\n");
}

TEST_F(StatsnotifierProgram, RootQueryDecidesFromTheSettingsFiles) {
  ProgramRun r = tool({"--json", "--id", id()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // No settings file exists yet, so sending is not allowed, while notifyUser is true because no
  // marker has been made.
  EXPECT_EQ(shape(r.out), "{\"result\":\"success\",\"timestamp\":N,\"notifyUser\":true,\"notificationsAllowed\":false}\n");
  EXPECT_NE(log().find("checked notifications_allowed username=\"" + alice_.name +
                       "\" reseller=root source=admin NOTIFY_CUSTOMER allowed=false"),
            std::string::npos)
      << log();
  std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO processing request uid=)" + id() +
                  " caller_uid=0$");
  std::istringstream lines(log());
  std::string first;
  // Only the first log line is matched, and matched in full, which pins the timestamp format and
  // shows that the request is logged before the decision.
  std::getline(lines, first);
  EXPECT_TRUE(std::regex_match(first, line)) << first;

  const fs::path dir = root_ / "etc/sysconfig/tessorim.config";
  write_file(dir / "StatsNotifier.cfg", "notify_customer = yes\nNOTIFY_INCLUDE_RESELLER_CUSTOMER=Y\n");
  EXPECT_NE(tool({"--json", "--id", id()}).out.find("\"notificationsAllowed\":true"), std::string::npos);

  // A reseller with a comments-only file falls back to the global switch.
  cpapi("user-info-sys." + id(), R"({"users":[{"reseller":"res1"}]})");
  // The file exists but holds no setting, and the log then reports it as no reseller config.
  write_file(dir / "resellers.d/res1_StatsNotifier.cfg", "# nothing\n");
  EXPECT_NE(tool({"--json", "--id", id()}).out.find("\"notificationsAllowed\":true"), std::string::npos);
  EXPECT_NE(log().find("source=admin NOTIFY_INCLUDE_RESELLER_CUSTOMER (no reseller config)"), std::string::npos);

  // A reseller name that climbs out of resellers.d reads no file there.
  cpapi("user-info-sys." + id(), R"({"users":[{"reseller":"../x"}]})");
  // This is where resellers.d/../x_StatsNotifier.cfg would lead. It says N, so if it were read the
  // answer would turn to false; the expected true comes from the global switch.
  write_file(dir / "x_StatsNotifier.cfg", "NOTIFY_CUSTOMERS_ON_FAULTS=N\n");
  ProgramRun climb = tool({"--json", "--id", id()});
  EXPECT_NE(climb.out.find("\"notificationsAllowed\":true"), std::string::npos) << climb.out;
}

TEST_F(StatsnotifierProgram, RootSetsTheMarkerAsTheAccount) {
  ProgramRun off = tool({"--json", "--id", id(), "--notifyUser", "FALSE"});
  ASSERT_EQ(off.exit_code, 0);
  EXPECT_EQ(shape(off.out), "{\"result\":\"success\",\"timestamp\":N}\n");
  const std::string dir = (home_ / ".tessorim").string();
  // Root's commands carry the account name in front, because they run on its behalf. The directory
  // has to be made before the marker inside it is touched.
  EXPECT_EQ(calls(), alice_.name + " mkdir -p " + dir + "\n" + alice_.name + " touch " + dir +
                         "/tessorim_notifications_off\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker().c_str(), &st), 0);
  // The marker must belong to the account and not to root.
  EXPECT_EQ(st.st_uid, alice_.uid);
  EXPECT_NE(tool({"--json", "--id", id()}).out.find("\"notifyUser\":false"), std::string::npos);

  ProgramRun on = tool({"--json", "--id", id(), "--notifyUser", "True"});
  EXPECT_EQ(shape(on.out), "{\"result\":\"success\",\"timestamp\":N}\n");
  EXPECT_FALSE(fs::exists(marker()));

  // A failing isolation command: its text in the reply, escaped in the log.
  write_file(root_ / "var/lib/fakekelpix/mode", "fail");
  ProgramRun failed = tool({"--json", "--id", id(), "--notifyUser", "false"});
  EXPECT_EQ(failed.exit_code, 0);
  EXPECT_EQ(shape(failed.out), "{\"result\":\"error: kelpix command failed: boom\\n\",\"timestamp\":N}\n");
  // The first \n is the escaped newline from the command's own output, and the second is the real
  // end of the log line.
  EXPECT_NE(log().find("ERROR kelpix command failed error=boom\\n\n"), std::string::npos) << log();
  EXPECT_NE(log().find("ERROR failed to update notification preference uid=" + id() +
                       " error=kelpix command failed: boom\\n\n"),
            std::string::npos)
      << log();
}

TEST_F(StatsnotifierProgram, TheAccountItselfAsksTheReader) {
  reader(R"({"notification_allowed":true})");
  ProgramRun yes = as_alice({"--json"});
  EXPECT_EQ(shape(yes.out), "{\"result\":\"success\",\"timestamp\":N,\"notifyUser\":true,\"notificationsAllowed\":true}\n")
      << yes.err;
  // Only a JSON boolean counts: the string "true" is read as not allowed, without an error.
  reader(R"({"notification_allowed":"true"})");
  EXPECT_NE(as_alice({"--json"}).out.find("\"notificationsAllowed\":false"), std::string::npos);
  // On a failing exit status the reason joins the reader's output and its error text, here x and
  // y, with a newline between them.
  reader("x", 1, "y");
  ProgramRun failed = as_alice({"--json", "--id", "0"});  // another --id is ignored
  EXPECT_EQ(shape(failed.out),
            "{\"result\":\"error: Unable to get \\\"notifications_enabled\\\" parameter, reason: x \\n y\","
            "\"timestamp\":N}\n");

  ProgramRun off = as_alice({"--json", "--notifyUser", "false"});
  EXPECT_EQ(shape(off.out), "{\"result\":\"success\",\"timestamp\":N}\n") << off.err;
  // The caller is the account itself, so no name precedes the commands, unlike in root's case
  // above.
  EXPECT_EQ(calls(), "mkdir -p " + (home_ / ".tessorim").string() + "\ntouch " + marker().string() + "\n");
  // With the entry program removed from the simulated host, the change must be reported as an
  // error in the reply.
  fs::remove(root_ / "usr/bin/kelpix_enter");
  ProgramRun missing = as_alice({"--json", "--notifyUser", "true"});
  EXPECT_EQ(shape(missing.out), "{\"result\":\"error: kelpix_enter not found in PATH\",\"timestamp\":N}\n");
  // The account cannot write the root-owned log: the replies are the same.
  EXPECT_EQ(log().find("caller_uid=" + id()), std::string::npos);
}

}  // namespace
}  // namespace tessorim
