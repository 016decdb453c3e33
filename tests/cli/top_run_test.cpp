// The top viewer's run on a fake host: the order of its steps and early
// exits, the callers, the snapshot's failures, the id range, names,
// scope, order and cut, the MySQL merge and the resellers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cli/top/top_view.hpp"
#include "tests/cli/top_run_support.hpp"

namespace tessorim {
namespace {

using nlohmann::json;
using testing::FakeTopHost;
using testing::run_top_on;
using testing::top_account;
using testing::top_file;
using testing::TopRun;

using Calls = std::vector<std::string>;

// Runs the viewer against FakeTopHost, mostly through tables of cases, and compares the status,
// the printed document and the log of questions put to the host. Most tests fill the host, write a
// snapshot with top_file, call run_top_on and look at the ids or fields that come out. The TopView
// tests skip the host and call the ordering, reseller naming and MySQL merge functions directly,
// where odd numbers are easier to feed in. Expected ids are listed in printed order unless a test
// sorts both sides.
TEST(TopRun, EarlyExitsReadNothingAndTheMarkerComesBeforeTheVexatorStatus) {
  struct Case {
    const char* name;
    cli::Caller who;
    top::DaemonState daemon;
    std::vector<std::string> args;
    int status;
    std::string result;  // the document's "result"; empty: no document
    Calls calls;         // up to the snapshot
  };
  const std::string denied_other = top::reseller_denied_message("other");
  // The rows follow the order of the checks: namespace first, then the reseller's name, then the
  // daemon. The marker is touched for root and for a reseller asking about itself, but not for an
  // ordinary caller. A refusal returns 1, while a stopped or dead daemon is a normal answer with
  // status 0.
  const Case cases[] = {
      {"no --json", {0, true}, top::DaemonState::Running, {"-u", "x", "-m", "3", "-o", "io", "--domains"}, 1, "", {}},
      {"foreign namespace", {0, false}, top::DaemonState::Running, {"-j"}, 1, top::kDeniedOutsideNamespace,
       {"caller"}},
      {"foreign namespace, ordinary", {1001, false}, top::DaemonState::Running, {"-j", "-r", "u1001"}, 1,
       top::kDeniedOutsideNamespace, {"caller"}},
      {"another reseller", {1001, true}, top::DaemonState::Running, {"-j", "-r", "other"}, 1, denied_other,
       {"caller", "passwd"}},
      {"stopped", {0, true}, top::DaemonState::Stopped, {"-j"}, 0, top::kDaemonStopped, {"caller", "daemon"}},
      {"dead", {1001, true}, top::DaemonState::Dead, {"-j"}, 0, top::kDaemonDead, {"caller", "daemon"}},
      {"root", {0, true}, top::DaemonState::Running, {"-j"}, 0, "success",
       {"caller", "daemon", "marker", "vexctl", "mode", "snapshot"}},
      {"ordinary", {1001, true}, top::DaemonState::Running, {"-j"}, 0, "success",
       {"caller", "daemon", "vexctl", "mode", "snapshot"}},
      {"own reseller name", {1001, true}, top::DaemonState::Running, {"-j", "-r", "u1001"}, 0, "success",
       {"caller", "passwd", "daemon", "marker", "vexctl", "mode", "snapshot"}},
  };
  for (const Case& c : cases) {
    // A fresh host per row keeps the log of one case out of the next. Its snapshot is unset, so
    // the success rows also run on a missing file.
    FakeTopHost host;
    host.who = c.who;
    host.daemon = c.daemon;
    host.passwd[1001] = "u1001";
    TopRun r = run_top_on(host, c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    Calls until_snapshot;
    for (const std::string& call : host.calls) {
      until_snapshot.push_back(call);
      // What the run asks after reading the snapshot is cut off here, so later steps can change
      // without touching this table.
      if (call == "snapshot") break;
    }
    EXPECT_EQ(until_snapshot, c.calls) << c.name;
    if (c.result.empty()) {
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.err, "Error: --json flag is required\n") << c.name;
      continue;
    }
    EXPECT_EQ(r.err, "") << c.name;
    ASSERT_TRUE(r.doc.is_object()) << c.name << ": " << r.out;
    EXPECT_EQ(r.doc["result"], c.result) << c.name;
    if (c.result != "success") {
      // Now, written as a float.
      EXPECT_NE(r.out.find("\"timestamp\": 1766000000.0\n"), std::string::npos) << c.name << r.out;
      // A refusal carries result, timestamp and an empty context, which makes three keys; a daemon
      // message has no context, which makes two.
      EXPECT_EQ(r.doc.size(), c.status == 1 ? 3u : 2u) << c.name;
      if (c.status == 1) {
        EXPECT_EQ(r.doc["context"], json::object()) << c.name;
      }
    }
  }
}

TEST(TopRun, TheRefusedValueIsPrintedAsUtf8) {
  FakeTopHost host;
  host.who = {1001, true};
  host.passwd[1001] = "u1001";
  // The literal is split because a hex escape takes every hex digit that follows: "\xff1" would be
  // read as one oversized character.
  TopRun r = run_top_on(host, {"-j", "-r", "r\xff" "1"});
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(r.doc.is_object()) << r.out;
  // The lone 0xFF byte is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD. The text is
  // spelled out here, so this also pins the wording that other tests take from
  // reseller_denied_message.
  EXPECT_EQ(r.doc["result"], "Permission denied. Reseller can view information only about himself. "
                             "Option --for-reseller=r\xEF\xBF\xBD" "1 is forbidden.");
}

TEST(TopRun, ACallerWithoutAUserEntryNeverPassesForReseller) {
  // The passwd map stays empty, so uid 45678 has no name. Neither a placeholder-like word nor an
  // empty value may count as a match for that missing name.
  for (const char* value : {"unknown", "", "u1001"}) {
    FakeTopHost host;
    host.who = {45678, true};
    TopRun r = run_top_on(host, {"-j", "-r", value});
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(r.doc["result"], top::reseller_denied_message(value)) << value;
    // The refusal comes straight after the failed lookup, before the daemon is asked.
    EXPECT_EQ(host.calls, (Calls{"caller", "passwd"})) << value;
  }
  // Without --for-reseller it sees its own uid only.
  FakeTopHost host;
  host.who = {45678, true};
  // The other account uses more cpu and would be printed first if the uid filter let it through.
  host.snapshot = top_file({top_account(45678, "ghost", 1), top_account(1001, "u1001", 5)});
  TopRun r = run_top_on(host, {"-j"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.ids(), std::vector<uint32_t>{45678});
}

TEST(TopRun, SnapshotFailures) {
  FakeTopHost host;
  TopRun missing = run_top_on(host, {"-j"});
  EXPECT_EQ(missing.status, 0);
  // The whole text is compared, which pins key order, indentation and the float form. The
  // timestamp is 0.0 and not the host's clock, because there was no file to take it from.
  EXPECT_EQ(missing.out,
            "{\n  \"mySqlVex\": \"disabled\",\n  \"mySqlVexMode\": \"none\",\n  \"resellers\": [],\n"
            "  \"result\": \"success\",\n  \"timestamp\": 0.0,\n  \"users\": []\n}\n");
  // An empty snapshot asks no helper for names.
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "lookup_users"), 0);

  host.snapshot = R"({"users": [{"id": 1001, "usage": {"cpu": {"all": 1}, "io": {"all": 1}, "iops": 1,)"
                  "\n"
                  R"("epm": 1, "mem": 1, "pno": 1}, "limit": {}}]})";
  host.calls.clear();
  TopRun bad = run_top_on(host, {"-j"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "Error: Failed to parse /var/zel/kolvarenix_top.json\n\nCaused by:\n"
            "    missing field `ep` at line 2 column 29\n");
  // A file that does not parse ends the run at once: no settings, names or helpers are asked for.
  // Unlike a missing file it is an error, with status 1 and nothing on the output.
  EXPECT_EQ(host.calls.back(), "snapshot");
}

TEST(TopRun, OrderAndCut) {
  struct Case {
    std::vector<std::string> args;
    std::vector<uint32_t> ids;
  };
  // By cpu the accounts rank 3, 2, 1, 1, and the tie between 1001 and 1004 keeps the file's order.
  // The order key ignores case, and an unknown key falls back to cpu. A cut larger than the list
  // changes nothing, 0 prints no accounts, and a leading plus sign is accepted.
  const Case cases[] = {
      {{"-j"}, {1002, 1003, 1001, 1004}},
      {{"-j", "-o", "CPU"}, {1002, 1003, 1001, 1004}},
      {{"-j", "-o", "nosuch"}, {1002, 1003, 1001, 1004}},
      // io of 1001 and 1004 is equal (10): the file's order stays.
      {{"-j", "-o", "io", "--max", "25"}, {1002, 1003, 1001, 1004}},
      {{"-j", "--max", "1"}, {1002}},
      {{"-j", "--max", "0"}, {}},
      {{"-j", "-m", "+2"}, {1002, 1003}},
      // mysql_cpu from the vexator file, also when MySQL is hidden; the
      // NaN key orders last, the accounts without figures (0) before it.
      {{"-j", "-o", "mysql_cpu", "--hide-mysql"}, {1004, 1002, 1003, 1001}},
      {{"-j", "-o", "MYSQL_IO"}, {1003, 1001, 1004, 1002}},
  };
  for (const Case& c : cases) {
    FakeTopHost host;
    host.snapshot = top_file({top_account(1001, "a", 1), top_account(1002, "b", 3), top_account(1003, "c", 2),
                              top_account(1004, "d", 1)});
    // The figures are cpu, io, the cause of a restriction ("-" for none) and its time. The vexator
    // status stays "disabled" here, so ordering by a MySQL key works from these figures even when
    // they are not merged into the accounts.
    host.vexmon_file["d"] = {7, 1, "-", 0};
    host.vexmon_file["b"] = {2, 0, "-", 0};
    host.vexmon_file["a"] = {std::numeric_limits<double>::quiet_NaN(), 5, "-", 0};
    host.vexmon_file["c"] = {0, 9, "-", 0};
    TopRun r = run_top_on(host, c.args);
    EXPECT_EQ(r.status, 0) << c.args.back() << r.err;
    EXPECT_EQ(r.ids(), c.ids) << c.args.back();
  }
}

TEST(TopView, NanKeysOrderLowestAndEqualKeysKeepTheirOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<top::TopUser> users(6);
  // NaN ranks below -1 too, so ids 0 and 2 end up behind 5. An ordinary comparison with NaN is
  // false both ways, which breaks the consistent ordering that standard sorts rely on.
  const double cpu[] = {nan, 1, nan, 3, 1, -1};
  for (uint32_t i = 0; i < 6; ++i) {
    users[i].id = i;
    users[i].usage.cpu.all = cpu[i];
  }
  top::order_accounts(users, "cpu", {}, {});
  std::vector<uint32_t> ids;
  for (const auto& u : users) ids.push_back(u.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 1, 4, 5, 0, 2}));
}

TEST(TopRun, IdRange) {
  struct Case {
    std::string settings;
    std::vector<uint32_t> ids;
  };
  // With hiding on, 70000 and 1000000000 go while 1000000005 stays, so the hidden range starts
  // above the maximum uid and ends at the start of the high ids. With use_big_uids it reaches
  // further and takes 1000000005 too, but not 2147483648 (2 to the 31st). Switching hiding off
  // keeps all seven. An empty settings text acts like hiding switched on.
  const Case cases[] = {
      {"", {499, 500, 60000, 1000000005, 2147483648u}},
      {"hide_zel_more_than_maxuid=Y\n", {499, 500, 60000, 1000000005, 2147483648u}},
      {"use_big_uids=Y\n", {499, 500, 60000, 2147483648u}},
      {"hide_zel_more_than_maxuid=N\n", {499, 500, 60000, 70000, 1000000000, 1000000005, 2147483648u}},
  };
  for (const Case& c : cases) {
    FakeTopHost host;
    host.config = parse_config(c.settings).value();
    std::vector<json> users;
    // Ascending cpu in the file, so the printed order is the reverse.
    uint32_t all_ids[] = {2147483648u, 1000000005, 1000000000, 70000, 60000, 500, 499};
    double cpu = 1;
    for (uint32_t id : all_ids) users.push_back(top_account(id, "u" + std::to_string(id), cpu++));
    // Lowered by one so that 499 sits exactly on the lower bound and must be kept.
    host.min_uid = 499;
    host.snapshot = top_file(users);
    TopRun r = run_top_on(host, {"-j"});
    std::vector<uint32_t> want = c.ids;
    // Both sides are sorted because this test is about which accounts remain, not about their
    // order.
    std::sort(want.begin(), want.end());
    std::vector<uint32_t> got = r.ids();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << c.settings;
    // The helper is asked about the remaining accounts only.
    EXPECT_EQ(host.looked_up.size(), want.size()) << c.settings;
  }
  // With the range's defaults (500 to 60000) 499 goes too.
  FakeTopHost host;
  host.snapshot = top_file({top_account(499, "x", 1), top_account(500, "y", 1)});
  // The lower bound is inclusive: 500 itself stays.
  EXPECT_EQ(run_top_on(host, {"-j"}).ids(), std::vector<uint32_t>{500});
}

TEST(TopRun, NamesDomainsAndResellersOfTheAccounts) {
  FakeTopHost host;
  json panel_named = top_account(1001, "", 9);
  json system_named = top_account(1002, "", 8);
  json unnamed = top_account(1003, "", 7);
  // Set in the snapshot so that the test can see them being overwritten, since no source knows
  // this account.
  unnamed["domain"] = "kept.example";
  unnamed["reseller"] = "r9";
  json own = top_account(1004, "own", 6);
  own["domain"] = "own.example";
  json empty_panel_name = top_account(1005, "", 5);
  json no_panel = top_account(1006, "solo", 4);
  host.snapshot = top_file({panel_named, system_named, unnamed, own, empty_panel_name, no_panel});
  host.names = {{1001, "sys1001"}, {1002, "sys1002"}, {1005, "sys1005"}};
  UserLookupResult reply;
  // Uid 1001 appears twice and the later entry wins, giving "panel1001". The reply for 1004 must
  // not replace the name and domain the snapshot already has, and the empty name for 1005 must
  // fall through to the system name.
  reply.users = {{1001, "old", "", "", "", "", ""},
                 {1001, "panel1001", "", "panel.example", "", "r1", ""},
                 {1004, "x", "", "panel4.example", "", "", ""},
                 {1005, "", "", "five.example", "", "r5", ""}};
  host.panel = reply;

  struct Case {
    std::vector<std::string> args;
    std::vector<uint32_t> ids;
  };
  // Filters see the final names: "sys" finds 1002 and 1005 but not 1001, whose panel name beat its
  // system name. Matching is by substring and respects case, a field showing "N/A" is never
  // matched, and two filters must both hold.
  const Case cases[] = {
      {{"-j"}, {1001, 1002, 1003, 1004, 1005, 1006}},
      // The empty text matches every field but "N/A".
      {{"-j", "-u", ""}, {1001, 1002, 1004, 1005, 1006}},
      {{"-j", "-d", ""}, {1001, 1004, 1005}},
      {{"-j", "-u", "sys"}, {1002, 1005}},
      {{"-j", "-u", "SYS"}, {}},
      {{"-j", "-u", "N/A"}, {}},
      {{"-j", "-d", "N/A"}, {}},
      {{"-j", "-d", "example"}, {1001, 1004, 1005}},
      {{"-j", "-d", "own", "-u", "ow"}, {1004}},
  };
  for (const Case& c : cases) {
    TopRun r = run_top_on(host, c.args);
    EXPECT_EQ(r.ids(), c.ids) << c.args.back();
  }
  // This is the list from the last case, whose filters leave one account. All six uids are there,
  // so the lookup has to happen before the filters, which need its names.
  EXPECT_EQ(host.looked_up, (std::vector<int64_t>{1001, 1002, 1003, 1004, 1005, 1006}));

  TopRun r = run_top_on(host, {"-j"});
  // Stops the test if accounts are missing, because indexing a const array is not range-checked.
  // The cpu figures fall from 9 to 4, so positions 0 to 5 are the uids 1001 to 1006.
  ASSERT_EQ(r.doc["users"].size(), 6u);
  const json& u = r.doc["users"];
  auto who = [&](size_t i) {
    // Each field must be present and a string; the implicit conversion throws on another type.
    return std::vector<std::string>{u[i]["username"], u[i]["domain"], u[i]["reseller"]};
  };
  EXPECT_EQ(who(0), (std::vector<std::string>{"panel1001", "panel.example", "r1"}));
  EXPECT_EQ(who(1), (std::vector<std::string>{"sys1002", "N/A", "N/A"}));
  // "N/A" replaces what the snapshot had.
  EXPECT_EQ(who(2), (std::vector<std::string>{"N/A", "N/A", "N/A"}));
  EXPECT_EQ(who(3), (std::vector<std::string>{"own", "own.example", "N/A"}));
  EXPECT_EQ(who(4), (std::vector<std::string>{"sys1005", "five.example", "r5"}));
  EXPECT_EQ(who(5), (std::vector<std::string>{"solo", "N/A", "N/A"}));

  // A failing helper leaves the system names.
  host.panel.reset();
  // Losing the panel costs the domain and reseller but not the account: 1001 falls back to its
  // system name, and the run goes on.
  TopRun failed = run_top_on(host, {"-j"});
  EXPECT_EQ(failed.doc["users"][0]["username"], "sys1001");
  EXPECT_EQ(failed.doc["users"][0]["domain"], "N/A");
}

TEST(TopRun, ScopesOfTheCallers) {
  struct Case {
    const char* name;
    cli::Caller who;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> reseller_users;
    std::vector<uint32_t> ids;
    bool resellers_shown;
  };
  // Listed users are matched by name, so "nobody" adds no account. A reseller always sees itself,
  // even when the helper fails. In the last row "admin" is on the reseller's list and is still
  // dropped, because the administrators are removed from root's view there too.
  const Case cases[] = {
      {"root: all but the administrators", {0, true}, {"-j"}, {}, {1001, 1002, 1003, 1004}, true},
      {"ordinary: its own uid", {1002, true}, {"-j"}, {}, {1002}, false},
      {"reseller: its users and itself", {1003, true}, {"-j", "-r", "r1"}, {{"u1001", "nobody"}}, {1001, 1003},
       false},
      {"reseller whose list fails: itself", {1003, true}, {"-j", "-r", "r1"}, std::nullopt, {1003}, false},
      {"root for a reseller", {0, true}, {"-j", "-r", "r1"}, {{"u1002", "admin"}}, {1002, 1003}, true},
  };
  for (const Case& c : cases) {
    FakeTopHost host;
    host.who = c.who;
    // This entry is what lets uid 1003 pass as "r1"; without it the reseller rows would be
    // refused.
    host.passwd[1003] = "r1";
    host.snapshot = top_file({top_account(1001, "u1001", 6), top_account(1002, "u1002", 5),
                              top_account(1003, "r1", 4), top_account(1004, "u1004", 3), top_account(1005, "admin", 2)},
                             json::array({{{"id", 1000001003}}, {{"id", 1004}}}));
    host.admins = std::vector<std::string>{"admin"};
    host.reseller_users = c.reseller_users;
    // Names the first reseller entry: 1000001003 less 1000000000 is 1003, hence "r1". It is the
    // entry that survives when root asks for "r1".
    host.names = {{1003, "r1"}};
    TopRun r = run_top_on(host, c.args);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.ids(), c.ids) << c.name;
    if (c.resellers_shown) {
      EXPECT_FALSE(r.doc["resellers"].empty()) << c.name;
    } else {
      EXPECT_EQ(r.doc["resellers"], json::array()) << c.name;
    }
    // Only root's runs ask for the administrators.
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "admins"), c.who.uid == 0 ? 1 : 0) << c.name;
  }
}

TEST(TopView, ResellersAreNamedAfterTheirUid) {
  const top::RegularUserNames names = {{123, "res123"}, {1004, "res1004"}};
  // Ids above 1000000000 stand for a uid plus that offset, so 1000000123 is uid 123; smaller ones
  // are the uid itself. Negative, fractional, text or absent ids, and entries that are not
  // objects, pass through unchanged. The last id is chosen so that cutting its uid to 32 bits
  // would give 123 and wrongly borrow that name.
  std::vector<json> resellers = {
      {{"id", 1000000123}, {"usage", 1}},
      {{"id", 1004}, {"name", "stale"}},
      {{"id", 1000000999}},
      {{"id", -5}},
      {{"id", 1.5}},
      {{"id", "1004"}},
      {{"noid", 1}},
      "text",
      {{"id", 1000000000ull + 4294967296ull + 123}},
  };
  std::vector<json> all = resellers;
  top::name_resellers(all, names, std::nullopt);
  const std::vector<json> want = {
      {{"id", 1000000123}, {"usage", 1}, {"name", "res123"}},
      {{"id", 1004}, {"name", "res1004"}},
      {{"id", 1000000999}, {"name", "N/A"}},
      {{"id", -5}},
      {{"id", 1.5}},
      {{"id", "1004"}},
      {{"noid", 1}},
      "text",
      // The uid does not fit 32 bits: nobody's name.
      {{"id", 1000000000ull + 4294967296ull + 123}, {"name", "N/A"}},
  };
  EXPECT_EQ(all, want);

  std::vector<json> one = resellers;
  top::name_resellers(one, names, std::string("res123"));
  // With a name given, only the entry that bears it remains; entries that could not be named are
  // dropped as well.
  EXPECT_EQ(one, (std::vector<json>{want[0]}));
  std::vector<json> none = resellers;
  // The old name in the snapshot was replaced before the filter looked, so asking for it finds no
  // entry.
  top::name_resellers(none, names, std::string("stale"));
  EXPECT_TRUE(none.empty());
}

TEST(TopRun, MySqlFigures) {
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> args;
    json usage_cpu, usage_io, limit_cpu, limit_io;  // of account "a"
    bool restricted;
    json restriction;
  };
  // A null value, equal to what the lookups below return for an absent key, so one comparison
  // covers both "left out" and a figure.
  const json none;  // left out
  // In mode "all" a figure is capped at the account's total: cpu stays 4 of 5, io 80 becomes 50,
  // and the limits show "-". In the other mode figures stand as measured, and the io limit is
  // scaled by 1024, so 3 becomes 3072. Hiding MySQL also clears the restriction the snapshot
  // carried.
  const Case cases[] = {
      // "a": cpu 4 (all 5), io 80 (all 50), restricted for cpu.
      {"mode all", "all", {"-j"}, 4.0, 50.0, "-", "-", true, {{"reason", "Violated the cpu limit"}, {"time", 170}}},
      {"other mode", "none", {"-j"}, 4.0, 80.0, 2.0, 3072.0, true,
       {{"reason", "Violated the cpu limit"}, {"time", 170}}},
      {"hidden", "all", {"-j", "--hide-mysql"}, none, none, none, none, false, none},
  };
  for (const Case& c : cases) {
    FakeTopHost host;
    host.vexctl.state = "enabled";
    host.mode = c.mode;
    json a = top_account(1001, "a", 5);
    a["restricted"] = true;
    // An outdated restriction, to show that the vexator's cause and time replace it rather than
    // add to it.
    a["restriction"] = {{"time", 1}, {"reason", "old"}};
    json b = top_account(1002, "b", 1);
    b["restricted"] = true;
    b["restriction"] = {{"time", 2}, {"reason", "older"}};
    json unnamed = top_account(1003, "", 0.5);
    host.snapshot = top_file({a, b, unnamed});
    // The live tool's figures replace the file's.
    host.vexmon_file["a"] = {1, 1, "-", 0};
    host.vexmon_live["a"] = {4, 80, "cpu", 170};
    // Known to the file only, so it must survive the live update. Its cause is "-", which clears
    // the restriction that the snapshot gave this account.
    host.vexmon_file["b"] = {0.5, 2, "-", 0};
    host.limits = VexLimitsByUser{{"a", {2.0, 3.0, std::nullopt, false}},
                                  {"b", {9.0, 9.0, std::string("no such user"), false}}};
    TopRun r = run_top_on(host, c.args);
    ASSERT_EQ(r.status, 0) << c.name;
    const json& ua = r.doc["users"][0];
    // Returns null for a missing key, since operator[] on a const object requires the key to
    // exist.
    auto field = [](const json& obj) { return obj.contains("mysql") ? obj["mysql"] : json(); };
    EXPECT_EQ(field(ua["usage"]["cpu"]), c.usage_cpu) << c.name;
    EXPECT_EQ(field(ua["usage"]["io"]), c.usage_io) << c.name;
    EXPECT_EQ(field(ua["limit"]["cpu"]), c.limit_cpu) << c.name;
    EXPECT_EQ(field(ua["limit"]["io"]), c.limit_io) << c.name;
    EXPECT_EQ(ua["restricted"], c.restricted) << c.name;
    EXPECT_EQ(ua.contains("restriction") ? ua["restriction"] : json(), c.restriction) << c.name;
    const json& ub = r.doc["users"][1];
    // Holds in every mode: either the vexator reports no cause or MySQL is hidden, and both remove
    // the snapshot's restriction.
    EXPECT_EQ(ub["restricted"], false) << c.name;
    EXPECT_FALSE(ub.contains("restriction")) << c.name;
    if (c.mode != "all" && !c.args.back().starts_with("--hide")) {
      // An entry with an error keeps the snapshot's limits.
      EXPECT_EQ(ub["limit"]["cpu"]["mysql"], 0.0) << c.name;
      EXPECT_EQ(ub["usage"]["io"]["mysql"], 2.0) << c.name;
    }
    // A single argument means the runs without --hide-mysql. Mode "all" is among them: the limits
    // are requested there too, although "-" is printed in their place.
    if (c.args.size() == 1) {
      // The helper gets every named account, "N/A" left out.
      EXPECT_EQ(host.limit_names, (std::vector<std::string>{"a", "b"})) << c.name;
      EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "vexmon_live"), 1) << c.name;
    } else {
      EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "vex_limits"), 0) << c.name;
      EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "vexmon_live"), 0) << c.name;
    }
  }
}

TEST(TopRun, AVexatorThatIsNotEnabledLeavesTheSnapshotsFigures) {
  struct Case {
    VexctlStatus status;
    std::vector<std::string> extra_keys;
  };
  // A warning appears when the status brings a message, and a context only when it brings the
  // values for that message; "disabled" brings neither.
  const Case cases[] = {
      {{"disabled", std::nullopt, std::nullopt}, {}},
      {{"error", std::string("vexctl error: %(output)s"), std::map<std::string, std::string>{{"output", "boom"}}},
       {"context", "warning"}},
      {{"error", std::string("plain"), std::nullopt}, {"warning"}},
  };
  for (const Case& c : cases) {
    FakeTopHost host;
    host.vexctl = c.status;
    json a = top_account(1001, "a", 5);
    a["usage"]["cpu"]["mysql"] = 3;
    a["restricted"] = true;
    host.snapshot = top_file({a});
    // Figures that would change both the usage and the restriction if they were merged, so the
    // checks below would notice.
    host.vexmon_file["a"] = {1, 1, "cpu", 5};
    TopRun r = run_top_on(host, {"-j"});
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.doc.items()) keys.push_back(k);
    std::vector<std::string> want = {"mySqlVex", "mySqlVexMode", "resellers", "result", "timestamp", "users"};
    for (const std::string& k : c.extra_keys) want.push_back(k);
    // The library keeps object keys sorted, so the expected list has to be sorted before the
    // comparison.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want) << c.status.state;
    EXPECT_EQ(r.doc["mySqlVex"], c.status.state);
    if (c.status.context) {
      EXPECT_EQ(r.doc["context"], json({{"output", "boom"}}));
    }
    // The 3 comes from the snapshot; the file's figure of 1 is left unused unless the vexator is
    // enabled.
    EXPECT_EQ(r.doc["users"][0]["usage"]["cpu"]["mysql"], 3);
    EXPECT_EQ(r.doc["users"][0]["restricted"], true);
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "vexmon_live"), 0);
  }
}

TEST(TopView, MergeOfNonFiniteAndMissingFigures) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  top::TopUser u;
  u.username = "a";
  u.usage.cpu.all = 5;
  u.usage.io.all = 7;
  // Mode "all": a NaN figure takes the total; the limit helper is not read.
  top::merge_mysql(u, {{"a", {nan, inf, "", 3}}}, "all", {});
  EXPECT_EQ(u.usage.cpu.mysql, 5.0);
  EXPECT_EQ(u.usage.io.mysql, 7.0);
  // An empty cause counts as no restriction, just like "-".
  EXPECT_FALSE(u.restricted);
  // Other modes: figures as measured, null when not finite; a limit entry
  // without figures gives 0.
  top::merge_mysql(u, {{"a", {inf, nan, "write", 9}}}, "", {{"a", {std::nullopt, std::nullopt, std::nullopt, true}}});
  EXPECT_TRUE(u.usage.cpu.mysql.is_null());
  EXPECT_TRUE(u.usage.io.mysql.is_null());
  EXPECT_EQ(u.limit.cpu.mysql, 0.0);
  EXPECT_EQ(u.limit.io.mysql, 0.0);
  // Ends the test if there is no restriction, because the next line dereferences it.
  ASSERT_TRUE(u.restriction);
  EXPECT_EQ(u.restriction->reason, "Violated the write limit");
  // No vexator entry: the default figures, no restriction.
  top::merge_mysql(u, {}, "none", {});
  // The previous call left a restriction and null figures; an account the vexator does not know
  // has to lose both.
  EXPECT_EQ(u.usage.cpu.mysql, 0.0);
  EXPECT_FALSE(u.restricted);
  EXPECT_FALSE(u.restriction);
}

TEST(TopRun, DomainsOnlyWithTheFlag) {
  FakeTopHost host;
  json a = top_account(1001, "a", 5);
  a["domains"] = json::array({{{"id", 7},
                               {"name", "d.example"},
                               {"usage", {{"cpu", {{"all", 1}}}, {"io", {{"all", 1}}}, {"iops", 1}, {"ep", 1},
                                          {"mem", 1}, {"pno", 1}}},
                               {"limit", {{"cpu", {{"all", 1}}}, {"io", {{"all", 1}}}, {"iops", 1}, {"ep", 1},
                                          {"mem", 1}, {"pno", 1}}}}});
  host.snapshot = top_file({a});
  // Asks with contains, because operator[] on this non-const document would create the missing key
  // as null. The snapshot is the same for both runs, so the flag alone decides whether domains are
  // printed.
  EXPECT_FALSE(run_top_on(host, {"-j"}).doc["users"][0].contains("domains"));
  EXPECT_EQ(run_top_on(host, {"-j", "--domains"}).doc["users"][0]["domains"][0]["name"], "d.example");
}

}  // namespace
}  // namespace tessorim
