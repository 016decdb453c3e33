// kolvarenix-top as a program on a simulated root: its command line, the
// daemon's state from a real PID file, the snapshot's failures, callers
// run as root, as ordinary users and in a foreign user namespace, the
// settings' id range, names from the system user database and the
// control-panel stand-in, the MySQL figures of the vexator stand-ins, and
// the vexator marker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/statistics_program_fixture.hpp"
#include "tests/cli/top_run_support.hpp"
#include "tests/support/fixture_users.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FixtureUser;
using testing::FixtureUsers;
using testing::end_process;
using testing::ProgramRun;
using testing::read_file;
using testing::run_program;
using testing::start_process;
using testing::top_account;
using testing::top_file;
using testing::write_file;

// Whole seconds, with the fraction cut off: two calls a moment apart can differ by one when a
// second ends between them, so callers compare with a range or with two samples.
int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORIM_REQUIRE_ROOT();
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string of its
    // own.
    std::string tmpl = (fs::temp_directory_path() / "tessorim-top-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // root_ is set after mkdtemp has succeeded, so TearDown finds it empty when there is nothing
    // to remove. mkdtemp creates the directory with mode 0700; without the wider mode that
    // follows, ordinary uids could not pass through it.
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
    const std::string testing_dir = std::string(TESSORIM_TEST_BUILD_DIR) + "/testing";
    ASSERT_EQ(run_program({testing_dir + "/helpers/install-fake-helpers", root_.string()}).exit_code, 0);
    ASSERT_EQ(run_program({"/bin/sh", testing_dir + "/vexmon/install-vexmon", root_.string()}).exit_code, 0);
    // Ordinary callers' helpers write their call logs there.
    for (const char* dir : {"var/lib/fakehelpers", "var/lib/fakehelpers/cpapi", "var/lib/fakehelpers/vex",
                            "var/lib/fakevexmon", "var/lib/fakevexctl", "var/zel", "var/run"}) {
      // The mode is set by a separate chmod because the umask narrows what create_directories
      // makes.
      fs::create_directories(root_ / dir);
      ::chmod((root_ / dir).c_str(), 0777);
    }
    // These two came into being as parents of other directories, with a mode that hangs on the
    // umask. A fixed 0755 lets other uids reach the entries below without writing here.
    for (const fs::path& p : {root_ / "var", root_ / "var/lib"}) ::chmod(p.c_str(), 0755);
    for (const char* log : {"var/lib/fakehelpers/calls.log", "var/lib/fakevexmon/calls.log",
                            "var/lib/fakevexctl/calls.log"}) {
      // The logs exist before any run, because a log first created by a root run could shut out a
      // later ordinary caller. Mode 0666 lets either kind of caller append.
      write_file(root_ / log, "");
      ::chmod((root_ / log).c_str(), 0666);
    }
    // The name matters as much as the pid: DaemonState shows that the pid of a live process with
    // another name does not count as the daemon.
    daemon_ = start_process("tessorim-server");
    write_file(root_ / "var/run/tessorim.pid", std::to_string(daemon_) + "\n");
  }
  void TearDown() override {
    end_process(daemon_);
    ::unsetenv("TESSORIM_ROOT");
    // The check keeps remove_all from being called with an empty path when SetUp stopped before
    // root_ was set.
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Puts text in the place of the daemon's snapshot, as given, so a test can also store a broken
  // one. The explicit 0644 keeps it readable for ordinary uids under any umask.
  void snapshot(const std::string& text) {
    write_file(root_ / "var/zel/kolvarenix_top.json", text);
    ::chmod((root_ / "var/zel/kolvarenix_top.json").c_str(), 0644);
  }
  // The file name selects the question being answered, such as "admins.json" or "reseller-users."
  // plus a reseller's name plus ".json".
  void cpapi(const std::string& name, const std::string& reply) {
    write_file(root_ / "var/lib/fakehelpers/cpapi" / name, reply);
    ::chmod((root_ / "var/lib/fakehelpers/cpapi" / name).c_str(), 0644);
  }
  // The reply is raw text and need not be JSON: the MySQL test stores both "all" in quotes and the
  // bare word user as a mode.
  void vex(const std::string& name, const std::string& reply) {
    write_file(root_ / "var/lib/fakehelpers/vex" / name, reply);
    ::chmod((root_ / "var/lib/fakehelpers/vex" / name).c_str(), 0644);
  }
  std::string program() const { return std::string(TESSORIM_TEST_BUILD_DIR) + "/bin/kolvarenix-top"; }
  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), program());
    return args;
  }
  ProgramRun top(std::vector<std::string> args) const { return run_program(argv(std::move(args))); }
  // The root is named again through env, so the run does not rely on the variable surviving the
  // change of user. The command becomes env, TESSORIM_ROOT=<root>, the program, then args. The uid
  // serves as the second id as well.
  ProgramRun as_user(uint32_t uid, std::vector<std::string> args) const {
    auto full = argv(std::move(args));
    full.insert(full.begin(), {"/usr/bin/env", "TESSORIM_ROOT=" + root_.string()});
    return testing::run_as_user(uid, uid, full);
  }
  // Parses without exceptions. Output that is no JSON becomes a null value, so a later lookup by
  // key yields null and the expectation fails instead of throwing.
  static json doc(const ProgramRun& r) {
    json d = json::parse(r.out, nullptr, false);
    return d.is_discarded() ? json() : d;
  }
  // Keeps the printed order, so comparing with a list also checks the sorting. A document without
  // "users" and unreadable output both give an empty list, so a test that expects none has to
  // check the exit code too.
  static std::vector<uint32_t> ids(const ProgramRun& r) {
    std::vector<uint32_t> out;
    json d = doc(r);
    if (d.is_object())
      for (const auto& u : d["users"]) out.push_back(u["id"].get<uint32_t>());
    return out;
  }

  fs::path root_;
  pid_t daemon_ = -1;
};

TEST_F(TopProgram, CommandLine) {
  ProgramRun help = top({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Looks for pieces of the help text and not the whole, so its layout and wrapping are free to
  // change while options and defaults are held.
  for (const char* part : {"--json", "--hide-mysql", "--username", "--for-reseller", "--domain", "--max",
                           "[default: 25]", "--order-by", "[default: cpu]", "--domains",
                           "show users whose username contains this text"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  ProgramRun version = top({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "kolvarenix-top 3.0.0\n");

  // Usage errors give exit code 2 with a message on stderr and nothing on stdout: a negative
  // count, a repeated flag, an option that does not exist and a fractional count.
  for (const std::vector<std::string>& usage : std::vector<std::vector<std::string>>{
           {"--max", "-1"}, {"--json", "--json"}, {"-f"}, {"-j", "--max", "1.5"}}) {
    ProgramRun r = top(usage);
    EXPECT_EQ(r.exit_code, 2) << usage[0];
    EXPECT_EQ(r.out, "") << usage[0];
    EXPECT_FALSE(r.err.empty()) << usage[0];
  }
  // The short forms and the flags are all accepted by the parser here, so the refusal comes from
  // the later check for --json. That is why the code is 1 and not the 2 of a usage error.
  ProgramRun no_json = top({"-u", "a", "-r", "r1", "-d", "x", "-m", "3", "-o", "io", "--domains", "--hide-mysql"});
  EXPECT_EQ(no_json.exit_code, 1);
  EXPECT_EQ(no_json.out, "");
  EXPECT_EQ(no_json.err, "Error: --json flag is required\n");
}

TEST_F(TopProgram, DaemonState) {
  // A readable snapshot is in place, so the short documents below come from the daemon's state and
  // not from a lack of data.
  snapshot(top_file({top_account(1001, "a", 1)}));
  // The expected output byte for byte. The time is whole seconds printed as a float: 1700000000
  // becomes 1700000000.0.
  const auto state_doc = [](const std::string& result, int64_t now) {
    return "{\n  \"result\": \"" + result + "\",\n  \"timestamp\": " + std::to_string(now) + ".0\n}\n";
  };
  fs::remove(root_ / "var/run/tessorim.pid");
  // The program reads the clock somewhere between the two samples, so the output may carry either
  // second.
  const int64_t before = unix_now();
  ProgramRun stopped = top({"-j"});
  const int64_t after = unix_now();
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_TRUE(stopped.out == state_doc("Tessorim is stopped", before) ||
              stopped.out == state_doc("Tessorim is stopped", after))
      << stopped.out;

  // A reaped process, and a live program that is not the daemon.
  const pid_t reaped = start_process("tessorim-server");
  // end_process leaves no process behind this pid, so the PID file written in the loop names
  // nothing alive.
  end_process(reaped);
  const pid_t other = start_process("sleep");
  for (pid_t pid : {reaped, other}) {
    write_file(root_ / "var/run/tessorim.pid", std::to_string(pid) + "\n");
    ProgramRun dead = top({"-j"});
    EXPECT_EQ(dead.exit_code, 0);
    // The timestamp is compared with itself, which leaves the result text and the exact set of
    // keys as what is checked.
    EXPECT_EQ(doc(dead), json({{"result", "Tessorim is dead but subsys locked"}, {"timestamp", doc(dead)["timestamp"]}}))
        << dead.out;
  }
  end_process(other);
  // Nothing after the state was read: no marker.
  EXPECT_FALSE(fs::exists(root_ / "var/zel/vexator.ts"));
}

TEST_F(TopProgram, SnapshotFailures) {
  // Without vexctl the MySQL part is "disabled" with mode "none". The timestamp is 0.0 and not the
  // current time, so this output is constant and the later runs can be compared with it byte for
  // byte.
  fs::remove(root_ / "usr/sbin/vexctl");
  ProgramRun missing = top({"-j"});
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.out,
            "{\n  \"mySqlVex\": \"disabled\",\n  \"mySqlVexMode\": \"none\",\n  \"resellers\": [],\n"
            "  \"result\": \"success\",\n  \"timestamp\": 0.0,\n  \"users\": []\n}\n");
  EXPECT_EQ(missing.err, "");

  // What stands at the snapshot's path and is no file the daemon wrote is
  // read as no snapshot: without blocking on a FIFO, without reading a
  // device without end.
  const fs::path top_file = root_ / "var/zel/kolvarenix_top.json";
  // A plain read through this link would not reach an end of file.
  fs::create_symlink("/dev/zero", top_file);
  ProgramRun endless = top({"-j"});
  EXPECT_EQ(endless.exit_code, 0);
  EXPECT_EQ(endless.out, missing.out);
  EXPECT_EQ(endless.err, "");
  fs::remove(top_file);
  // No process has the FIFO open for writing, so a blocking open for reading would hang the run.
  ASSERT_EQ(::mkfifo(top_file.c_str(), 0644), 0);
  ProgramRun fifo = top({"-j"});
  EXPECT_EQ(fifo.exit_code, 0);
  EXPECT_EQ(fifo.out, missing.out);
  fs::remove(top_file);

  // Valid JSON whose usage object has "epm" where the record needs "ep". The lack shows when that
  // object closes, and its closing brace is character 127 of the line. The message names the path
  // without the temporary root.
  snapshot(R"({"timestamp": 1, "users": [{"id": 1001, "usage": {"cpu": {"all": 1}, "io": {"all": 1}, "iops": 1, )"
           R"("epm": 1, "mem": 1, "pno": 1}, "limit": {}}]})");
  ProgramRun bad = top({"-j"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "Error: Failed to parse /var/zel/kolvarenix_top.json\n\nCaused by:\n"
            "    missing field `ep` at line 1 column 127\n");
}

TEST_F(TopProgram, Callers) {
  FixtureUsers users;
  FixtureUser plain, reseller, customer, admin;
  ASSERT_TRUE(users.add("tpu", plain));
  ASSERT_TRUE(users.add("tpr", reseller));
  ASSERT_TRUE(users.add("tpc", customer));
  ASSERT_TRUE(users.add("tpa", admin));
  // The third arguments fall from 4 to 1, so the expected lists below follow the order written
  // here. A reseller's own entry has the id 1000000000 plus the uid: uid 1005 would give
  // 1000001005.
  snapshot(top_file({top_account(plain.uid, plain.name, 4), top_account(reseller.uid, reseller.name, 3),
                     top_account(customer.uid, customer.name, 2), top_account(admin.uid, admin.name, 1)},
                    json::array({{{"id", 1000000000ull + reseller.uid}}})));
  // The panel's administrator is left out of the root view below, although the snapshot has an
  // account for that uid.
  cpapi("admins.json", json::array({admin.name}).dump());
  cpapi("reseller-users." + reseller.name + ".json", json::array({customer.name}).dump());

  ProgramRun root = top({"-j"});
  EXPECT_EQ(root.exit_code, 0) << root.err;
  EXPECT_EQ(ids(root), (std::vector<uint32_t>{plain.uid, reseller.uid, customer.uid}));
  // The name is found by taking 1000000000 off the id and looking up the uid that remains.
  EXPECT_EQ(doc(root)["resellers"], json::array({{{"id", 1000000000ull + reseller.uid}, {"name", reseller.name}}}));

  ProgramRun own = as_user(plain.uid, {"-j"});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(ids(own), std::vector<uint32_t>{plain.uid});
  EXPECT_EQ(doc(own)["resellers"], json::array());

  // A reseller may name himself. He then sees his own account and the customer whom the panel
  // lists under him, but still no reseller entries.
  ProgramRun mine = as_user(reseller.uid, {"-j", "-r", reseller.name});
  EXPECT_EQ(mine.exit_code, 0) << mine.err;
  EXPECT_EQ(ids(mine), (std::vector<uint32_t>{reseller.uid, customer.uid}));
  EXPECT_EQ(doc(mine)["resellers"], json::array());

  // Refusals: another reseller's name, a uid without a user entry naming
  // the placeholder, and any caller outside the initial user namespace.
  uint32_t nameless = 45999;
  while (::getpwuid(nameless) != nullptr) ++nameless;
  struct Refusal {
    ProgramRun run;
    std::string result;
  };
  // The text stops right before the name that was asked for, so each case appends its own.
  const std::string reseller_denied =
      "Permission denied. Reseller can view information only about himself. Option --for-reseller=";
  // The programs run while this array is being built; the loop below just checks their results.
  // The second case shows that a caller without a user entry cannot pass by giving "unknown" as
  // the reseller.
  const Refusal refusals[] = {
      {as_user(plain.uid, {"-j", "-r", "other"}), reseller_denied + "other is forbidden."},
      {as_user(nameless, {"-j", "-r", "unknown"}), reseller_denied + "unknown is forbidden."},
      {testing::run_in_foreign_userns(argv({"-j"})),
       "Permission denied. Caller identity cannot be verified outside the initial user namespace."},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(r.run.exit_code, 1) << r.result << r.run.err;
    json d = doc(r.run);
    EXPECT_EQ(d["result"], r.result);
    EXPECT_EQ(d["context"], json::object());
    // Besides the result and the context there is room for one more key, so no account data comes
    // with a refusal.
    EXPECT_EQ(d.size(), 3u);
  }
  // Without --for-reseller the nameless uid sees only itself.
  ProgramRun nameless_run = as_user(nameless, {"-j"});
  EXPECT_EQ(nameless_run.exit_code, 0);
  EXPECT_EQ(ids(nameless_run), std::vector<uint32_t>{});
}

TEST_F(TopProgram, IdRangeAndNames) {
  FixtureUsers users;
  FixtureUser named;
  ASSERT_TRUE(users.add("tpn", named));
  // The ids lie on both sides of the limits that the settings move, and three accounts have no
  // name in the snapshot, so their names must come from elsewhere.
  snapshot(top_file({top_account(70000, "far", 9), top_account(1000000005, "big", 8), top_account(59990, "", 7),
                     top_account(named.uid, "", 6), top_account(59999, "", 5)},
                    json::array({{{"id", 1000000123}}})));
  cpapi("user-info-sys.json",
        json({{"users", {{{"uid", 59990}, {"username", "fromPanel"}, {"email", ""}, {"domain", "p.example"},
                          {"locale", ""}, {"reseller", ""}, {"display_name", ""}}}},
              {"unresolved", json::array()}})
            .dump());
  struct Case {
    std::string settings;
    std::vector<uint32_t> ids;
  };
  // With an empty file 70000 is hidden and 1000000005 is shown. use_big_uids=Y hides 1000000005 as
  // well, and hide_zel_more_than_maxuid=N shows both. The other three ids stay in every case.
  const Case cases[] = {
      {"", {1000000005, 59990, named.uid, 59999}},
      {"use_big_uids=Y\n", {59990, named.uid, 59999}},
      {"hide_zel_more_than_maxuid=N\n", {70000, 1000000005, 59990, named.uid, 59999}},
  };
  for (const Case& c : cases) {
    write_file(root_ / "etc/sysconfig/tessorim2", c.settings);
    ProgramRun r = top({"-j"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ids(r), c.ids) << c.settings;
  }
  // A missing settings file gives the same range as an empty one: 70000 stays hidden, so index 0
  // is 1000000005 and who(1) is uid 59990.
  fs::remove(root_ / "etc/sysconfig/tessorim2");
  ProgramRun r = top({"-j"});
  json d = doc(r);
  auto who = [&](size_t i) {
    return std::vector<std::string>{d["users"][i]["username"], d["users"][i]["domain"], d["users"][i]["reseller"]};
  };
  // The three sources in turn: the panel for 59990, the system user database for the fixture user,
  // and neither for 59999. An empty reseller in the panel's reply prints as "N/A".
  EXPECT_EQ(who(1), (std::vector<std::string>{"fromPanel", "p.example", "N/A"}));
  EXPECT_EQ(who(2), (std::vector<std::string>{named.name, "N/A", "N/A"}));
  EXPECT_EQ(who(3), (std::vector<std::string>{"N/A", "N/A", "N/A"}));
  // uid 123 is no regular user.
  EXPECT_EQ(d["resellers"], json::array({{{"id", 1000000123}, {"name", "N/A"}}}));
  // An empty filter still needs a value to match. Uid 59999 drops out because its "N/A" stands for
  // no name, and with -d just the account whose domain the panel gave is left.
  EXPECT_EQ(ids(top({"-j", "-u", ""})), (std::vector<uint32_t>{1000000005, 59990, named.uid}));
  EXPECT_EQ(ids(top({"-j", "-d", ""})), std::vector<uint32_t>{59990});
}

TEST_F(TopProgram, MySqlFiguresOfTheVexatorStandIns) {
  json a = top_account(41001, "dba", 5);
  json b = top_account(41002, "dbb", 1);
  // The snapshot says true while the monitor's line for dbb says "-". The flag therefore tells
  // whether the live figures replaced the snapshot's.
  b["restricted"] = true;
  snapshot(top_file({a, b}));
  write_file(root_ / "var/lib/fakevexmon/users", "dba 0/3.5 1K 1K cpu/1700000000\ndbb 0.5 2 0 -\n");
  // The io limit is scaled by 1024, so 2 prints as 2048.0 in user mode. The other account gets an
  // error in place of limits.
  vex("limits.json", R"({"dba": {"cpu": 40, "io": 2}, "dbb": {"error": "no such user"}})");

  struct Case {
    const char* name;
    std::string mode;  // the vex helper's reply
    std::vector<std::string> args;
    json a_usage_cpu, a_usage_io, a_limit_cpu, a_limit_io;
  };
  // A null value stands for a "mysql" key that is absent, which is what the mysql helper below
  // returns in that case.
  const json none;
  const Case cases[] = {
      {"mode all", "\"all\"\n", {"-j"}, 3.5, 50.0, "-", "-"},
      {"mode user", "user\n", {"-j"}, 3.5, 2048.0, 40.0, 2048.0},
      {"hidden", "\"all\"\n", {"-j", "--hide-mysql"}, none, none, none, none},
  };
  for (const Case& c : cases) {
    vex("vexator-mode.json", c.mode);
    ProgramRun r = top(c.args);
    ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
    json d = doc(r);
    EXPECT_EQ(d["mySqlVex"], "enabled") << c.name;
    // dba comes first because its figure is 5 against 1 for dbb.
    const json& ua = d["users"][0];
    const json& ub = d["users"][1];
    auto mysql = [](const json& figure) { return figure.contains("mysql") ? figure["mysql"] : json(); };
    EXPECT_EQ(mysql(ua["usage"]["cpu"]), c.a_usage_cpu) << c.name;
    EXPECT_EQ(mysql(ua["usage"]["io"]), c.a_usage_io) << c.name;
    EXPECT_EQ(mysql(ua["limit"]["cpu"]), c.a_limit_cpu) << c.name;
    EXPECT_EQ(mysql(ua["limit"]["io"]), c.a_limit_io) << c.name;
    // A single argument means plain -j, the runs in which the MySQL figures are shown.
    if (c.args.size() == 1) {
      EXPECT_EQ(d["mySqlVexMode"], c.mode == "user\n" ? "user" : "all") << c.name;
      EXPECT_EQ(ua["restricted"], true) << c.name;
      // Both members come from the monitor's last column: "cpu/1700000000" splits into the limit's
      // name and the time.
      EXPECT_EQ(ua["restriction"], json({{"reason", "Violated the cpu limit"}, {"time", 1700000000}})) << c.name;
      EXPECT_EQ(ub["restricted"], false) << c.name;
    } else {
      // Hiding MySQL also clears the flag that the snapshot set for dbb.
      EXPECT_EQ(ua["restricted"], false) << c.name;
      EXPECT_EQ(ub["restricted"], false) << c.name;
      EXPECT_FALSE(ua.contains("restriction")) << c.name;
      // The helper cannot tell a printed null from a missing key, so the raw text is searched as
      // well.
      EXPECT_EQ(r.out.find("\"mysql\""), std::string::npos) << c.name;
    }
  }

  write_file(root_ / "var/lib/fakevexctl/mode", "socket\n");
  ProgramRun socket = top({"-j"});
  json d = doc(socket);
  EXPECT_EQ(d["mySqlVex"], "error");
  // The placeholders stay unfilled in the warning; their values travel separately in the context.
  EXPECT_EQ(d["warning"], "%(util)s is disabled in the system. Please, run \"%(command)s\" to start the service");
  EXPECT_EQ(d["context"], json({{"command", "service db_vexator restart"}, {"util", "MySQL vexator"}}));
  // No merge: the snapshot's figures stay.
  EXPECT_EQ(d["users"][1]["restricted"], true);
  EXPECT_EQ(d["users"][0]["usage"]["cpu"]["mysql"], 0.0);
}

TEST_F(TopProgram, RootRunsTouchTheVexatorMarker) {
  FixtureUsers users;
  FixtureUser plain;
  ASSERT_TRUE(users.add("tpm", plain));
  const fs::path marker = root_ / "var/zel/vexator.ts";
  // The marker does not exist yet, so this run has to create it, and it must be empty.
  ASSERT_EQ(top({"-j"}).exit_code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_LE(std::abs(st.st_mtime - unix_now()), 5);
  EXPECT_LE(std::abs(st.st_atime - unix_now()), 5);

  // An old marker: an ordinary run without --for-reseller leaves it, a
  // root run sets it to now without truncating it.
  write_file(marker, "x");
  // Access and modification time are both set to second 1000000, far enough back that an update
  // cannot be mistaken for it.
  const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), old, 0), 0);
  ASSERT_EQ(as_user(plain.uid, {"-j"}).exit_code, 0);
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000);
  ASSERT_EQ(top({"-j"}).exit_code, 0);
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_LE(std::abs(st.st_mtime - unix_now()), 5);
  // The one byte is still there, which would not be so if the program had opened the marker with
  // truncation.
  EXPECT_EQ(read_file(marker), "x");
}

}  // namespace
}  // namespace tessorim
