// The capture step of a snapshot run with every source faked: fault
// counts, domain attribution and its order, one name lookup and one helper
// call per run for all new accounts, the web-server choice and the fall-back
// to Apache titles.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "plugins/snapshots/snapshot_capture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;

// Listing texts in these tests start with this row, and a header alone stands for a host with no
// threads to list.
constexpr const char* kHeader = "ID EP PNO PID TNO TID CPU MEM COM\n";

// Sources that record what is asked of them.
struct FakeHost {
  bool present = false;
  int htpasswd_writes = 0;
  int mysql_runs = 0;
  int listing_runs = 0;
  int title_scans = 0;
  std::string zelps_text = kHeader;
  std::map<uint32_t, std::vector<std::string>> names;
  // One entry per call, holding the uids asked for, so the size is the number of lookups and the
  // content shows how they were grouped.
  std::vector<std::vector<uint32_t>> name_lookups;
  std::vector<std::vector<std::string>> domain_calls;
  UserDomainLists user_domains;
  QueriesByLogin queries;
  ProctitleScan titles;
  bool litespeed_refuses = false;
  int litespeed_calls = 0;

  // The lambdas hold a pointer to this object, so the FakeHost must outlive the returned sources
  // and stay where it is. In return, a test can change a field between two runs and the same
  // sources see the new value.
  CaptureSources sources() {
    CaptureSources s;
    s.litespeed_present = [this] { return present; };
    s.write_status_htpasswd = [this](StatusCredentials&) { ++htpasswd_writes; };
    // The run is counted before the switch is looked at, so a disabled state still adds to
    // mysql_runs but gets an empty result.
    s.mysql_queries = [this](MySqlSnapshotState& st) {
      ++mysql_runs;
      return st.enabled ? queries : QueriesByLogin{};
    };
    s.process_listing = [this] {
      ++listing_runs;
      return parse_zelps_output(zelps_text);
    };
    s.apache_titles = [this] {
      ++title_scans;
      return titles;
    };
    s.usernames = [this](const std::vector<uint32_t>& uids) {
      name_lookups.push_back(uids);
      // A uid with no known name is left out of the answer instead of being mapped to an empty
      // list.
      std::map<uint32_t, std::vector<std::string>> out;
      for (uint32_t uid : uids)
        if (auto it = names.find(uid); it != names.end()) out[uid] = it->second;
      return out;
    };
    // Gives back the whole prepared table whatever names are asked for; the names themselves are
    // kept in domain_calls for checking.
    s.user_domains = [this](const std::vector<std::string>& n) -> HelperResult<UserDomainLists> {
      domain_calls.push_back(n);
      return user_domains;
    };
    s.litespeed_requests = [this](StatusCredentials&,
                                  const std::vector<std::string>& d) -> Result<RequestRows, std::string> {
      // Counted before the refusal, so a failed query is a call too. The row below takes the first
      // domain asked for, so a test that lets the query succeed must give its account at least one
      // domain.
      ++litespeed_calls;
      if (litespeed_refuses) return std::string("status page refused: 401");
      return RequestRows{{"1", d.front(), "GET", "/", "HTTP/1.1", "0.5"}};
    };
    return s;
  }
};

// Builds the data of one pass. The map key wins over whatever uid the FaultInfo held, and without
// usages the result still points to an empty map, not to null.
ZelData tick(std::map<uint32_t, FaultInfo> faults, std::map<uint32_t, ZelUsage> usages = {}) {
  ZelData data;
  for (auto& [uid, f] : faults) {
    f.uid = uid;
    data.faults[uid] = f;
  }
  auto u = std::make_shared<ZelUsageMap>();
  for (auto& [uid, z] : usages) (*u)[uid] = z;
  data.zel_usages_5s = u;
  return data;
}

// A flagged fault is counted with its usage figure, or as 1 when that figure is 0 or the account
// has no usage at all. For uid 1, cpu 0 becomes 1 while mep 4 and iops 2 stay.
TEST(SnapshotFaults, NamesAndCounts) {
  ZelUsage usage;
  usage.cpu_fault = 0;
  usage.mep_fault = 4;
  usage.iops_fault = 2;
  usage.mem_fault = 9;  // not flagged: left out
  FaultInfo all;
  all.cpu_fault = all.mem_fault = all.io_fault = all.ep_fault = all.nproc_fault = all.iops_fault = true;
  FaultInfo some;
  some.cpu_fault = some.ep_fault = some.iops_fault = true;
  const ZelData data = tick({{1, some}, {2, all}, {3, FaultInfo{}}}, {{1, usage}});
  const FaultsByUid faults = faults_by_uid(data);
  EXPECT_EQ(faults.at(1), (FaultCounts{{"cpu_fault", 1}, {"mep_fault", 4}, {"iops_fault", 2}}));
  EXPECT_EQ(faults.at(2), (FaultCounts{{"cpu_fault", 1}, {"mem_fault", 1}, {"io_fault", 1}, {"mep_fault", 1},
                                       {"nproc_fault", 1}, {"iops_fault", 1}}));
  // at() throws on a missing key, so this also shows that an account without flagged faults keeps
  // an entry.
  EXPECT_TRUE(faults.at(3).empty());
}

TEST(SnapshotCapture, DomainsProcessesAndOrder) {
  FakeHost host;
  // Thread 10 runs under the account's own id 1001, the others under domain ids 7 and 12. The row
  // that starts with blanks has no id of its own and belongs to the one above it, so domain 7 has
  // threads 99 and 100.
  host.zelps_text = std::string(kHeader) + "1001 1 1 10 1 10 0.1 5 own\n" + "7 1 2 99 2 99 0.1 5 php\n" +
                    "   100 100 0.2 6 php worker\n" + "12 1 1 300 1 300 0.3 7 perl\n";
  host.names[1001] = {"alice"};
  host.user_domains = {{"alice", {"a.test"}}};
  auto owners = std::make_shared<DomainOwnerMap>();
  (*owners)[12] = DomainEntry{"/home/alice/b", "b.test", 1001};
  (*owners)[7] = DomainEntry{"/home/alice/a", std::nullopt, 1001};
  (*owners)[44] = DomainEntry{"/home/alice/c", "c.test", 1001};  // not listed: no threads
  (*owners)[8] = DomainEntry{"/home/bob/x", "x.test", 1002};
  FaultInfo cpu;
  cpu.cpu_fault = true;
  ZelData data = tick({{1001, cpu}});
  data.domain_owners = owners;

  CaptureState state;
  const auto faults = capture_run(state, data, host.sources());
  ASSERT_EQ(faults.count(1001), 1u);
  const SnapshotCapture& c = state.captures.at(1001);
  // Domains 7, 12 and 44 are owned by uid 1001 and come in id order; domain 8 belongs to 1002 and
  // is left out.
  ASSERT_EQ(c.domains.size(), 3u);
  // Thread ids are text and sort as text, so "100" comes before "99".
  EXPECT_EQ(c.domains[0], (DomainAttribution{7, std::nullopt, "/home/alice/a", {"100", "99"}}));
  EXPECT_EQ(c.domains[1], (DomainAttribution{12, "b.test", "/home/alice/b", {"300"}}));
  EXPECT_EQ(c.domains[2], (DomainAttribution{44, "c.test", "/home/alice/c", {}}));
  // The account's processes are its own threads together with those of its domains: 10, then 99
  // and 100 from domain 7 and 300 from domain 12.
  std::vector<std::string> tids;
  for (const auto& [tid, columns] : c.snap_proc) tids.push_back(tid);
  EXPECT_EQ(tids, (std::vector<std::string>{"10", "100", "300", "99"}));
}

// A capture is taken once between passes; the sources run every time.
TEST(SnapshotCapture, OncePerAccountSourcesEveryRun) {
  FakeHost host;
  // Both accounts answer to "shared", so the names gathered for the helper call contain a
  // duplicate.
  host.names = {{5, {"shared"}}, {6, {"shared", "other"}}};
  host.queries = {{"shared", {{"Query", "3", "SELECT 1"}}}};
  FaultInfo io;
  io.io_fault = true;
  CaptureState state;
  const CaptureSources sources = host.sources();

  // With no faulting account the per-run sources are still read, while the name lookup and the
  // helper call are skipped.
  capture_run(state, tick({}), sources);
  EXPECT_EQ(host.mysql_runs, 1);
  EXPECT_EQ(host.listing_runs, 1);
  EXPECT_EQ(host.title_scans, 1);
  EXPECT_TRUE(host.domain_calls.empty());
  EXPECT_TRUE(state.captures.empty());

  EXPECT_TRUE(host.name_lookups.empty());

  // The names of all new accounts come from one lookup.
  capture_run(state, tick({{5, io}, {6, io}}), sources);
  EXPECT_EQ(host.name_lookups, (std::vector<std::vector<uint32_t>>{{5, 6}}));
  ASSERT_EQ(host.domain_calls.size(), 1u);
  // The duplicate is dropped and the order of first appearance kept.
  EXPECT_EQ(host.domain_calls[0], (std::vector<std::string>{"shared", "other"}));
  EXPECT_EQ(state.captures.at(6).snap_sql.size(), 1u);

  // Emptying the stored capture marks it: if the next run took it again, the "shared" query would
  // be back.
  state.captures.at(5).snap_sql.clear();
  capture_run(state, tick({{5, io}}), sources);
  EXPECT_EQ(host.name_lookups.size(), 1u);
  EXPECT_EQ(host.domain_calls.size(), 1u);
  EXPECT_TRUE(state.captures.at(5).snap_sql.empty());
  EXPECT_EQ(host.mysql_runs, 3);
}

TEST(SnapshotCapture, MysqlDisabledGivesNoQueries) {
  FakeHost host;
  host.names = {{5, {"u"}}};
  host.queries = {{"u", {{"Query", "3", "SELECT 1"}}}};
  CaptureState state;
  state.mysql_state.enabled = false;
  // No fault is flagged here, yet the account gets a capture; being listed in the data is enough.
  capture_run(state, tick({{5, FaultInfo{}}}), host.sources());
  EXPECT_TRUE(state.captures.at(5).snap_sql.empty());
}

// LiteSpeed at the automatic default: the password line is written when
// it appears, its status page serves the requests, a refused query falls
// back to Apache titles, and its going away is announced.
TEST(SnapshotCapture, WebServerChoice) {
  LogCapture log;
  FakeHost host;
  host.present = true;
  host.names = {{5, {"u"}}};
  host.user_domains = {{"u", {"a.test"}}};
  host.titles.records = {{"100.0", "www.a.test", "GET", "/t", "HTTP/1.1", "811"}};
  host.titles.scan_time = 101.0;
  const CaptureSources sources = host.sources();
  CaptureState state;
  FaultInfo cpu;
  cpu.cpu_fault = true;

  capture_run(state, tick({{5, cpu}}), sources);
  EXPECT_EQ(host.htpasswd_writes, 1);
  EXPECT_TRUE(log.contains("litespeed webserver will be used now to obtain data"));
  ASSERT_EQ(state.captures.at(5).snap_http.size(), 1u);
  EXPECT_EQ(state.captures.at(5).snap_http[0][2], "GET");
  EXPECT_EQ(host.litespeed_calls, 1);

  // A held capture is not taken again, so it has to go before the second run can show the
  // fall-back.
  state.captures.clear();
  host.litespeed_refuses = true;
  capture_run(state, tick({{5, cpu}}), sources);
  // LiteSpeed was already present in the run before, so the password line is not written a second
  // time.
  EXPECT_EQ(host.htpasswd_writes, 1);
  EXPECT_TRUE(log.contains("LiteSpeed query failed, falling back to Proctitle"));
  EXPECT_EQ(state.captures.at(5).snap_http,
            (RequestRows{{"811", "www.a.test", "GET", "/t", "HTTP/1.1", "1.0"}}));

  // The change is noticed and announced even in a run without accounts.
  host.present = false;
  capture_run(state, tick({}), sources);
  EXPECT_TRUE(log.contains("apache webserver will be used now to obtain data"));
}

TEST(SnapshotCapture, ForcedOnWithoutLitespeed) {
  LogCapture log;
  FakeHost host;
  CaptureState state;
  // Forced on, LiteSpeed stays the chosen server although the host reports it absent: the run logs
  // the error and still announces litespeed, and no password line is written because it did not
  // appear.
  state.status_credentials.mode = LitespeedMode::On;
  state.status_credentials.present = true;  // it was there and went away
  capture_run(state, tick({}), host.sources());
  EXPECT_TRUE(log.contains("Litespeed is not running properly. Check litespeed license key."));
  EXPECT_TRUE(log.contains("litespeed webserver will be used now to obtain data"));
  EXPECT_EQ(host.htpasswd_writes, 0);
}

}  // namespace
}  // namespace tessorim
