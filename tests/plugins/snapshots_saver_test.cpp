// The snapshot saver on all three backends, its sources faked: the due
// rule, an incident's life (opened, counted, capped, closed), rows an
// earlier run left open, a failed insert, a refused file, and the switch
// that turns it all off.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "plugins/snapshots/snapshot_saver.hpp"
#include "tests/plugins/savers_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// The saver is driven with hand-picked timestamps and uids, and the results are read back from the
// incident table, the snapshot folder and its own caches. The sources built here return empty data
// at once, so what a test sees comes from the faults and rows it supplies. Two plain tests first
// check the interval arithmetic and the generated UPDATE text; the parameterised ones then run
// once per database backend. Time moves only through the timestamp handed to each run, so the
// order of runs within a test matters.
CaptureSources quiet_sources() {
  CaptureSources s;
  s.litespeed_present = [] { return false; };
  s.write_status_htpasswd = [](StatusCredentials&) {};
  s.mysql_queries = [](MySqlSnapshotState&) { return QueriesByLogin{}; };
  s.process_listing = [] { return ProcessListing{}; };
  s.apache_titles = [] { return ProctitleScan{}; };
  s.usernames = [](const std::vector<uint32_t>&) { return std::map<uint32_t, std::vector<std::string>>{}; };
  s.user_domains = [](const std::vector<std::string>&) -> HelperResult<UserDomainLists> { return UserDomainLists{}; };
  s.litespeed_requests = [](StatusCredentials&, const std::vector<std::string>&) -> Result<RequestRows, std::string> {
    return RequestRows{};
  };
  return s;
}

// The interval is 60 divided by the rate in whole seconds: 7 per minute gives 8, and 61 gives 0.
// Zero and negative rates fall back to 60 instead of dividing.
TEST(SnapshotInterval, FromSnapshotsPerMinute) {
  struct Case {
    int64_t per_minute;
    uint64_t interval;
  };
  for (const Case& c : std::vector<Case>{{-4, 60}, {0, 60}, {1, 60}, {2, 30}, {3, 20}, {7, 8}, {60, 1}, {61, 0}, {100, 0}})
    EXPECT_EQ(snapshot_interval_for(c.per_minute), c.interval) << c.per_minute;
}

// 600 uids need three statements of 250, 250 and 100. The uids, time and cap are written into the
// text, while the server id stays a bound parameter.
TEST(SnapshotCountStatements, ChunksOf250) {
  std::vector<uint32_t> uids;
  for (uint32_t u = 1; u <= 600; ++u) uids.push_back(u);
  const auto statements = snapshot_count_statements(DbKind::Postgresql, uids, 1000, 10);
  ASSERT_EQ(statements.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& sql : statements) {
    const auto open = sql.find("uid IN (");
    // Searching from the start of "uid IN (" finds the bracket that closes the list; n uids have n
    // - 1 commas, hence the + 1 below.
    const auto close = sql.find(')', open);
    ASSERT_NE(open, std::string::npos);
    sizes.push_back(static_cast<size_t>(std::count(sql.begin() + open, sql.begin() + close, ',')) + 1);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{250, 250, 100}));
  EXPECT_EQ(statements[2],
            "UPDATE tessorim2_incident SET snapshot_count = snapshot_count + 1, dump_time = 1000 WHERE server_id = $1 "
            "AND incident_end_time IS NULL AND uid IN (" +
                [] {
                  std::string s;
                  for (int u = 501; u <= 600; ++u) s += (u == 501 ? "" : ",") + std::to_string(u);
                  return s;
                }() +
                ") AND snapshot_count < 10");
}

class SnapshotSaverDb : public testing::SaverBackend {
 protected:
  // The default rate of 100 per minute gives an interval of 0, so each run is a full pass unless a
  // test asks for a slower rate. The cap defaults to 10 snapshots per incident.
  std::unique_ptr<SnapshotSaver> saver(int64_t per_minute = 100, int64_t max_snapshots = 10, bool enabled = true) {
    SnapshotSaverSettings s;
    s.server_id = "srv";
    s.snapshots_per_minute = per_minute;
    s.max_snapshots_per_incident = max_snapshots;
    s.enabled = enabled;
    s.snapshot_dir = snapshots();
    s.lock = lock_;
    return std::make_unique<SnapshotSaver>(pool(), s, StatusCredentials{}, quiet_sources());
  }
  fs::path snapshots() const { return dir_ / "snapshots"; }

  // One run at `ts` in which `uids` fault; returns the tick's faults after.
  size_t run(SnapshotSaver& s, int64_t ts, const std::vector<uint32_t>& uids) {
    // The faults are counted after execute on purpose: 0 shows that a pass consumed them, while a
    // non-zero result means they were left in place for later plugins.
    ZelData data;
    data.timestamp = ts;
    for (uint32_t u : uids) {
      FaultInfo f;
      f.uid = u;
      f.cpu_fault = true;
      data.faults[u] = f;
    }
    EXPECT_TRUE(s.execute(data).ok());
    return data.faults.size();
  }
  // The dump time is passed as SQL text so that a test can give "NULL" for a row that never got a
  // snapshot. The row is left open, with its count at 1 either way.
  void put_row(uint32_t uid, const std::string& server, int64_t start, const std::string& dump) {
    ASSERT_TRUE(execute_sql(pool(), "INSERT INTO tessorim2_incident (uid, server_id, incident_start_time, "
                                    "incident_end_time, dump_time, snapshot_count) VALUES (" +
                                        std::to_string(uid) + ", '" + server + "', " + std::to_string(start) +
                                        ", NULL, " + dump + ", 1)")
                    .ok());
  }
  // "start/end/dump/count" of the uid's rows of server "srv", by start.
  std::vector<std::string> incidents(uint32_t uid) {
    std::vector<std::string> out;
    for (const auto& r : rows("SELECT incident_start_time, incident_end_time, dump_time, snapshot_count FROM "
                              "tessorim2_incident WHERE server_id = 'srv' AND uid = " +
                              std::to_string(uid) + " ORDER BY incident_start_time"))
      out.push_back(value(r, "incident_start_time") + "/" + value(r, "incident_end_time") + "/" +
                    value(r, "dump_time") + "/" + value(r, "snapshot_count"));
    return out;
  }
  size_t files(uint32_t uid) {
    const fs::path d = snapshots() / std::to_string(uid);
    // An account without a folder counts as zero files; a directory_iterator on a missing path
    // would throw.
    if (!fs::exists(d)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
};

TEST_P(SnapshotSaverDb, IncidentOpenedCountedAndClosed) {
  // With an interval of 0 the run at 1000 opens the row and takes snapshot 1, and the run at 1030
  // takes snapshot 2.
  auto s = saver();
  EXPECT_EQ(run(*s, 1000, {5}), 0u);  // a pass empties the tick's faults
  run(*s, 1030, {5});
  // 270 seconds after the last fault the incident is still open; at 1331 the gap is 301 and it
  // closes.
  run(*s, 1300, {});
  EXPECT_EQ(incidents(5), (std::vector<std::string>{"1000/NULL/1030/2"}));
  run(*s, 1331, {});
  // The end time is the last fault, 1030, and not the 1331 at which the closing was noticed.
  EXPECT_EQ(incidents(5), (std::vector<std::string>{"1000/1030/1030/2"}));
  EXPECT_EQ(files(5), 2u);
  EXPECT_TRUE(s->incidents_cache().empty());
  EXPECT_TRUE(s->last_fault_times().empty());
  // A fault after the closing opens a second row rather than reopening the first.
  run(*s, 1400, {5});
  EXPECT_EQ(incidents(5), (std::vector<std::string>{"1000/1030/1030/2", "1400/NULL/1400/1"}));
}

TEST_P(SnapshotSaverDb, CapOnCountAndFiles) {
  auto s = saver(100, 2);
  // Five faulting passes against a cap of 2: those at 1000 and 1005 are counted and written. From
  // 1010 on, the count, dump_time and the files stand still while the incident remains open.
  for (int64_t t = 1000; t <= 1020; t += 5) run(*s, t, {7});
  EXPECT_EQ(incidents(7), (std::vector<std::string>{"1000/NULL/1005/2"}));
  EXPECT_EQ(files(7), 2u);
  EXPECT_TRUE(fs::exists(snapshots() / "7" / "1005.snapshot"));
}

// Between passes a run only captures: the tick's faults stay for later
// plugins and no row is written.
TEST_P(SnapshotSaverDb, DueRule) {
  auto s = saver(2);  // a pass every 30 s
  EXPECT_EQ(s->snapshot_interval(), 30u);
  // An empty first run is itself a pass and starts the 30 seconds: 1005 is too early, and 1030 is
  // due at exactly the interval.
  run(*s, 1000, {});
  EXPECT_EQ(run(*s, 1005, {3}), 1u);
  EXPECT_TRUE(incidents(3).empty());
  EXPECT_EQ(s->capture_state().captures.count(3), 1u);
  EXPECT_EQ(run(*s, 1030, {3}), 0u);
  // The incident starts at the pass that records it, 1030, not at the earlier capture at 1005.
  EXPECT_EQ(incidents(3), (std::vector<std::string>{"1030/NULL/1030/1"}));
  EXPECT_TRUE(s->capture_state().captures.empty());
}

TEST_P(SnapshotSaverDb, ManyFaultingAccounts) {
  auto s = saver();
  std::vector<uint32_t> uids;
  // 600 accounts exceed the 250 uids that one count statement holds, so a chunk left out would
  // show as rows without a count of 1.
  for (uint32_t u = 10000; u < 10600; ++u) uids.push_back(u);
  run(*s, 1000, uids);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_incident WHERE snapshot_count = 1 AND dump_time = 1000"), 600);
}

// Rows an earlier run left open age out by their last snapshot (or their
// start when they never got one), at the first run and on later passes;
// another server's rows are not touched.
TEST_P(SnapshotSaverDb, RowsOfAnEarlierRunAgeOut) {
  // At 1000 the limit lies between these two rows: 699 is 301 seconds old and is closed, 700 is
  // exactly 300 and stays open until the run at 1001.
  put_row(1, "srv", 500, "699");
  put_row(2, "srv", 500, "700");
  put_row(3, "srv", 600, "NULL");
  put_row(4, "srv", 900, "NULL");
  put_row(1, "other", 500, "600");
  auto s = saver();
  run(*s, 1000, {});
  EXPECT_EQ(incidents(1), (std::vector<std::string>{"500/699/699/1"}));
  EXPECT_EQ(incidents(2), (std::vector<std::string>{"500/NULL/700/1"}));
  // Without a dump time the start, 600, serves both as the age and as the end written to the row.
  EXPECT_EQ(incidents(3), (std::vector<std::string>{"600/600/NULL/1"}));
  EXPECT_EQ(incidents(4), (std::vector<std::string>{"900/NULL/NULL/1"}));
  run(*s, 1001, {});
  EXPECT_EQ(incidents(2), (std::vector<std::string>{"500/700/700/1"}));
  // Row 4 started at 900, so it is 301 seconds old here and closes at its own start.
  run(*s, 1201, {});
  EXPECT_EQ(incidents(4), (std::vector<std::string>{"900/900/NULL/1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_incident WHERE server_id = 'other' AND incident_end_time IS NULL"),
            1);
}

// A capped incident keeps its old dump_time while the account goes on
// faulting; the ageing of earlier runs' rows must not close it.
TEST_P(SnapshotSaverDb, OwnCappedIncidentStaysOpen) {
  auto s = saver(100, 1);
  // dump_time stays at 1000, so by 1301 it is 301 seconds old, past the limit that closes an
  // earlier run's rows. The last fault is then at most 101 seconds back, and that is what keeps
  // the incident open.
  for (int64_t t : {1000, 1100, 1200, 1301, 1400}) run(*s, t, {9});
  EXPECT_EQ(incidents(9), (std::vector<std::string>{"1000/NULL/1000/1"}));
  EXPECT_EQ(files(9), 1u);
}

TEST_P(SnapshotSaverDb, FailedInsertIsRetried) {
  auto s = saver();
  LogCapture log;
  // Renaming the table makes the insert fail while the connection keeps working. It is renamed
  // back before the second run, which must find it.
  ASSERT_TRUE(execute_sql(pool(), "ALTER TABLE tessorim2_incident RENAME TO tessorim2_incident_away").ok());
  run(*s, 1000, {8});
  ASSERT_TRUE(execute_sql(pool(), "ALTER TABLE tessorim2_incident_away RENAME TO tessorim2_incident").ok());
  bool failed = false;
  // rfind with position 0 matches at the start of the message only, since the database's own error
  // text follows and differs between backends.
  for (const auto& r : log.records()) failed |= r.message.rfind("Unable to save new incidents: ", 0) == 0;
  EXPECT_TRUE(failed) << "no insert failure logged";
  // A failed insert must leave no cache entry, or the next pass would take the incident as already
  // stored and never insert it.
  EXPECT_EQ(s->incidents_cache().count(8), 0u);
  run(*s, 1005, {8});
  // The retry opens the incident at its own time, 1005, and the single file below shows that the
  // failed pass wrote none.
  EXPECT_EQ(incidents(8), (std::vector<std::string>{"1005/NULL/1005/1"}));
  EXPECT_EQ(files(8), 1u);
}

// A planted link instead of the account's folder: that account's file is
// refused, the other account of the pass still gets its snapshot.
TEST_P(SnapshotSaverDb, RefusedFileDoesNotStopThePass) {
  fs::create_directories(snapshots());
  fs::create_directories(dir_ / "elsewhere");
  // The link has to exist before the run, in the place where the folder for uid 21 would be made.
  fs::create_directory_symlink(dir_ / "elsewhere", snapshots() / "21");
  LogCapture log;
  auto s = saver();
  run(*s, 1000, {21, 22});
  EXPECT_TRUE(log.contains("Unable to save incident"));
  // Nothing was written through the link into its target.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_EQ(files(22), 1u);
  // The refused account keeps its open incident but its count stays 0, so the count stands for
  // snapshots really saved.
  EXPECT_EQ(s->incidents_cache().at(21).snapshot_count, 0);
  EXPECT_EQ(s->incidents_cache().at(22).snapshot_count, 1);
}

TEST_P(SnapshotSaverDb, DisabledDoesNothing) {
  // This row's last snapshot is 400 seconds old at the run, so an enabled saver would close it.
  put_row(1, "srv", 500, "600");
  auto s = saver(100, 10, false);
  // The fault is still there afterwards: a disabled saver does not consume the tick's faults.
  EXPECT_EQ(run(*s, 1000, {5}), 1u);
  EXPECT_EQ(incidents(1), (std::vector<std::string>{"500/NULL/600/1"}));
  EXPECT_TRUE(incidents(5).empty());
  EXPECT_FALSE(fs::exists(snapshots()));
}

// The TEST_P cases above run only through this instantiation, once for each of the three kinds.
INSTANTIATE_TEST_SUITE_P(AllBackends, SnapshotSaverDb,
                         ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql),
                         testing::BackendName());

}  // namespace
}  // namespace tessorim
