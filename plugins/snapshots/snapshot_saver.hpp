// SnapshotSaver: records incidents, stretches of time in which one account
// keeps hitting its limits, as rows of the incident table, and writes a
// limited number of snapshot files for each while it is open. Every run
// captures material for newly faulting accounts; at most once per snapshot
// interval a run is a pass that closes, opens and counts incidents and
// writes the files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "db/engine/db_pool.hpp"
#include "plugins/builtin_plugin.hpp"
#include "plugins/savers/reboot_lock.hpp"
#include "plugins/snapshots/snapshot_capture.hpp"

namespace tessorim {

// One open incident as this daemon knows it.
struct OpenIncident {
  int64_t uid = 0;
  int64_t incident_start_time = 0;
  int64_t snapshot_count = 0;
};

struct SnapshotSaverSettings {
  std::string server_id;
  int64_t period_between_incidents = 300;
  int64_t max_snapshots_per_incident = 10;
  bool disable_mysql_snapshots = false;
  bool enabled = true;
  uint32_t compresslevel = 1;
  int64_t snapshots_per_minute = 2;
  LitespeedMode litespeed = LitespeedMode::Auto;
  std::filesystem::path snapshot_dir;
  RebootLockPolicy lock;
  ReportScope* report_scope = nullptr;
};

// Seconds between two passes: 60 / snapshots per minute (below 2 taken as
// 1), 0 above 60.
uint64_t snapshot_interval_for(int64_t snapshots_per_minute);

// The counting statements of one pass, at most this many uids each.
inline constexpr size_t kCountChunkUids = 250;
std::vector<std::string> snapshot_count_statements(const SqlDialect& dialect, const std::vector<uint32_t>& uids,
                                                   int64_t run_time, int64_t max_snapshots);

class SnapshotSaver : public BuiltinPlugin<"SnapshotSaver"> {
 public:
  // `credentials` is the daemon's LiteSpeed status account (its mode is
  // set from the settings here).
  SnapshotSaver(DbPool pool, SnapshotSaverSettings settings, StatusCredentials credentials,
                CaptureSources sources = CaptureSources::host());

  // Never fails: every problem is logged.
  Status execute(ZelData& data) override;

  uint64_t snapshot_interval() const { return snapshot_interval_; }
  const std::map<uint32_t, OpenIncident>& incidents_cache() const { return incidents_cache_; }
  const std::map<uint32_t, int64_t>& last_fault_times() const { return last_fault_times_; }
  const CaptureState& capture_state() const { return capture_; }

 private:
  void finalize_stale_incidents();
  void snapshot_pass(ZelData& data, const FaultsByUid& faults);
  void close_incidents();
  void open_incidents(const FaultsByUid& faults);
  void count_snapshots(const FaultsByUid& faults);
  void process_zel(uint32_t uid, const FaultCounts& faults);

  DbPool pool_;
  SnapshotSaverSettings settings_;
  CaptureSources sources_;
  CaptureState capture_;
  std::map<uint32_t, int64_t> last_fault_times_;
  std::map<uint32_t, OpenIncident> incidents_cache_;
  int64_t last_snapshot_time_ = 0;
  uint64_t snapshot_interval_ = 0;
  int64_t run_time_ = 0;
  // This pass's group for the files written as an account.
  std::optional<gid_t> file_group_;
  // The time of this daemon's first enabled run: rows that began before it
  // were left open by an earlier run.
  std::optional<int64_t> first_run_time_;
};

// The built-in table's factory; none without a database handle.

}  // namespace tessorim
