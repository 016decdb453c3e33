/*
 * Decides when captured faults become incident rows and snapshot files. execute captures on each
 * tick while enabled, but goes on to snapshot_pass only once the interval has gone by. A pass
 * closes, opens and counts incidents in the table, writes the files, and then clears the faults
 * and captures so that the next interval starts empty. incidents_cache_ holds the open incidents
 * and last_fault_times_ the time each uid last faulted in a pass; the steps of a pass depend on
 * both and so on their order.
 */
#include "plugins/snapshots/snapshot_saver.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_plugins::savers";

std::string table() { return std::string(schema::kIncident); }

}  // namespace

// The division is whole: 1 per minute gives 60 seconds, 4 give 15, and 7 give 8. Anything below 2
// counts as 1, and anything above 60 gives 0, which lets every tick make a pass.
uint64_t snapshot_interval_for(int64_t snapshots_per_minute) {
  const int64_t s = snapshots_per_minute < 2 ? 1 : snapshots_per_minute;
  return s > 60 ? 0 : static_cast<uint64_t>(60 / s);
}

// Splits the uids into groups of at most kCountChunkUids to bound the length of each statement; no
// uids give no statements. The uids are numbers and are written out directly, so the server id is
// the one bound value and placeholder numbering starts again at 1 in each statement.
std::vector<std::string> snapshot_count_statements(const SqlDialect& dialect, const std::vector<uint32_t>& uids,
                                                   int64_t run_time, int64_t max_snapshots) {
  std::vector<std::string> out;
  for (size_t start = 0; start < uids.size(); start += kCountChunkUids) {
    const size_t end = std::min(uids.size(), start + kCountChunkUids);
    uint32_t n = 1;
    std::string sql = "UPDATE " + table() + " SET snapshot_count = snapshot_count + 1, dump_time = " +
                      std::to_string(run_time) + " WHERE server_id = " + dialect.placeholder(n) +
                      " AND incident_end_time IS NULL AND uid IN (";
    for (size_t i = start; i < end; ++i) {
      if (i != start) sql += ',';
      sql += std::to_string(uids[i]);
    }
    // With a maximum of 10, a row already at 10 is not matched, so its dump_time stays as it was
    // too.
    sql += ") AND snapshot_count < " + std::to_string(max_snapshots);
    out.push_back(std::move(sql));
  }
  return out;
}

SnapshotSaver::SnapshotSaver(DbPool pool, SnapshotSaverSettings settings, StatusCredentials credentials,
                             CaptureSources sources)
    : pool_(std::move(pool)), settings_(std::move(settings)), sources_(std::move(sources)) {
  capture_.status_credentials = std::move(credentials);
  // The settings decide the mode, whatever the credentials came with. They are read from
  // settings_, as the parameter has been moved from by now.
  capture_.status_credentials.mode = settings_.litespeed;
  capture_.mysql_state.enabled = !settings_.disable_mysql_snapshots;
  snapshot_interval_ = snapshot_interval_for(settings_.snapshots_per_minute);
}

Status SnapshotSaver::execute(ZelData& data) {
  if (!settings_.enabled) return {};
  run_time_ = data.timestamp;
  bool finalized = false;
  if (!first_run_time_) {
    first_run_time_ = run_time_;
    // Done before the first capture, so leftovers of an earlier run are dealt with even if this
    // tick makes no pass.
    finalize_stale_incidents();
    finalized = true;
  }
  // Runs on ticks without a pass too, so an account is captured when it first faults and not up to
  // an interval later.
  FaultsByUid faults = capture_run(capture_, data, sources_);
  // With an interval of 60 and the last pass at 1000, a tick at 1059 stops here and one at 1060
  // goes on.
  if (run_time_ - last_snapshot_time_ < static_cast<int64_t>(snapshot_interval_)) return {};
  // Rows an earlier run left open age out on every pass, not only at the
  // first run.
  if (!finalized) finalize_stale_incidents();
  snapshot_pass(data, faults);
  return {};
}

void SnapshotSaver::finalize_stale_incidents() {
  uint32_t n = 1;
  // With run time 10000 and a period of 300 the cutoff is 9700: an old row last dumped at 9600 is
  // closed with that time as its end, and one dumped at 9800 stays open. Rows that never had a
  // dump go by their start time. The test against first_run_time_ leaves this run's own incidents
  // to close_incidents.
  const std::string cutoff = std::to_string(run_time_ - settings_.period_between_incidents);
  const std::string sql = "UPDATE " + table() +
                          " SET incident_end_time = COALESCE(dump_time, incident_start_time) WHERE server_id = " +
                          pool_.dialect().placeholder(n) + " AND incident_end_time IS NULL AND incident_start_time < " +
                          std::to_string(*first_run_time_) + " AND COALESCE(dump_time, incident_start_time) < " + cutoff;
  auto done = execute_with(pool_, sql, {SqlValue::Text(settings_.server_id)});
  if (done.ok())
    log_debug(kTarget, std::to_string(*done) + " old incidents finalized");
  else
    log_warn(kTarget, "SnapshotSaver: failed to finalize incidents", {{"error", log_display(done.error().display())}});
}

// Closing comes before opening, so an account that faults again after a long pause gets a new
// incident and not the old one. Counting comes after opening, so that new rows go from 0 to 1.
// process_zel comes last because it renews the fault times that closing depends on.
void SnapshotSaver::snapshot_pass(ZelData& data, const FaultsByUid& faults) {
  // Set at the start, so a pass with failures also waits a full interval before the next one.
  last_snapshot_time_ = run_time_;
  std::optional<RebootLock> lock = RebootLock::acquire(settings_.lock);
  close_incidents();
  open_incidents(faults);
  count_snapshots(faults);
  // The group of the files written as the accounts, looked up once for
  // the pass rather than at each file; only root switches to accounts.
  file_group_.reset();
  if (::geteuid() == 0 && !faults.empty()) file_group_ = snapshot_file_group();
  for (const auto& [uid, counts] : faults) process_zel(uid, counts);
  // Both are cleared even when a file could not be written; the failed snapshot is not tried again
  // from old data.
  data.faults.clear();
  capture_.captures.clear();
  if (lock) lock->release();
}

void SnapshotSaver::close_incidents() {
  std::vector<uint32_t> closed;
  std::vector<BoundQuery> batch;
  for (const auto& [uid, t] : last_fault_times_) {
    // With run time 10000 and a period of 300, a last fault at 9699 closes the incident and one at
    // 9700 keeps it open.
    if (t >= run_time_ - settings_.period_between_incidents) continue;
    uint32_t n = 1;
    // The incident ends at its last fault, not at the time of this pass.
    batch.push_back(BoundQuery{"UPDATE " + table() + " SET incident_end_time = " + std::to_string(t) +
                                   " WHERE server_id = " + pool_.dialect().placeholder(n) +
                                   " AND uid = " + std::to_string(uid) + " AND incident_end_time IS NULL",
                               {SqlValue::Text(settings_.server_id)}});
    closed.push_back(uid);
  }
  if (batch.empty()) return;
  auto done = execute_batch(pool_, batch);
  // On failure both maps stay untouched, so a uid that does not fault in this pass is tried again
  // at the next.
  if (!done.ok()) {
    log_error(kTarget, "Unable to save old incidents: " + done.error().display());
    return;
  }
  for (uint32_t uid : closed) {
    last_fault_times_.erase(uid);
    incidents_cache_.erase(uid);
  }
}

void SnapshotSaver::open_incidents(const FaultsByUid& faults) {
  std::vector<uint32_t> opened;
  std::vector<BoundQuery> batch;
  for (const auto& [uid, counts] : faults) {
    if (incidents_cache_.count(uid) != 0) continue;
    // The cached count starts at 0 like the row's own; process_zel needs this entry later in the
    // same pass.
    incidents_cache_[uid] = OpenIncident{uid, run_time_, 0};
    batch.push_back(BoundQuery{"INSERT INTO " + table() +
                                   " (uid, server_id, incident_start_time, incident_end_time, dump_time, "
                                   "snapshot_count) VALUES " +
                                   pool_.dialect().row_placeholders(6, 0),
                               {SqlValue::Int(static_cast<int64_t>(uid)), SqlValue::Text(settings_.server_id), SqlValue::Int(run_time_),
                                SqlValue::Null(), SqlValue::Null(), SqlValue::Int(0)}});
    opened.push_back(uid);
  }
  if (batch.empty()) return;
  auto done = execute_batch(pool_, batch);
  if (done.ok()) return;
  log_error(kTarget, "Unable to save new incidents: " + done.error().display());
  // Without their rows these uids are new again: the next pass inserts them
  // instead of counting rows that do not exist.
  for (uint32_t uid : opened) incidents_cache_.erase(uid);
}

void SnapshotSaver::count_snapshots(const FaultsByUid& faults) {
  if (faults.empty()) return;
  std::vector<uint32_t> uids;
  uids.reserve(faults.size());
  for (const auto& [uid, counts] : faults) uids.push_back(uid);
  for (const auto& sql :
       snapshot_count_statements(pool_.dialect(), uids, run_time_, settings_.max_snapshots_per_incident)) {
    auto done = execute_with(pool_, sql, {SqlValue::Text(settings_.server_id)});
    if (!done.ok()) {
      log_warn(kTarget, "SnapshotSaver: failed to increment snapshot count",
               {{"error", log_display(done.error().display())}});
      // Later groups are skipped after a failure, but the pass goes on and the files are still
      // written.
      return;
    }
  }
}

void SnapshotSaver::process_zel(uint32_t uid, const FaultCounts& faults) {
  // Renewed before the checks below, so an account that has reached its limit but keeps faulting
  // does not have its incident closed.
  last_fault_times_[uid] = run_time_;
  auto it = incidents_cache_.find(uid);
  // Happens when open_incidents could not insert the row and took the entry out again; the account
  // then gets no files in this pass.
  if (it == incidents_cache_.end()) {
    log_warn(kTarget, "process_zel: uid not found in incidents_cache", {{"uid", uid}});
    return;
  }
  OpenIncident& incident = it->second;
  if (incident.snapshot_count >= settings_.max_snapshots_per_incident) return;
  SnapshotPass pass{settings_.snapshot_dir, settings_.server_id, run_time_, settings_.compresslevel,
                    &capture_.captures, settings_.report_scope, file_group_};
  Status written = write_snapshot(pass, uid, incident.incident_start_time, incident.snapshot_count, faults);
  if (written.ok())
    log_debug(kTarget, "Snapshot saved", {{"uid", uid}, {"timestamp", run_time_}});
  else
    log_warn(kTarget, "Unable to save incident", {{"uid", uid}, {"error", log_display(written.error().display())}});
}

// Draws a password only to learn whether it can be done and throws it away; no value means there
// is no problem.
std::optional<BuiltinStartProblem> check_snapshot_random_source() {
  auto drawn = generate_status_password();
  if (drawn.ok()) return std::nullopt;
  return BuiltinStartProblem{"Failed to create the snapshot saver", drawn.error()};
}

std::unique_ptr<Plugin> make_snapshot_saver(const BuiltinContext& context) {
  if (context.db == nullptr) return nullptr;
  const Config& c = context.config;
  SnapshotSaverSettings s;
  s.server_id = c.server_id;
  s.period_between_incidents = c.period_between_incidents;
  s.max_snapshots_per_incident = c.max_snapshots_per_incident;
  s.disable_mysql_snapshots = c.disable_mysql_snapshots;
  s.enabled = !c.disable_snapshots;
  // A negative level becomes 0, which compress_snapshot takes as 1. Cast directly, -1 would wrap
  // to a huge number and end up as level 9.
  s.compresslevel = c.snapshot_compress_level < 0 ? 0 : static_cast<uint32_t>(c.snapshot_compress_level);
  s.snapshots_per_minute = c.snapshots_per_minute;
  s.litespeed = c.litespeed;
  s.snapshot_dir = paths::host_path(paths::kSnapshotsDir);
  s.lock = RebootLockPolicy::host_default();
  s.report_scope = context.report_scope;
  // The daemon refuses to start when /dev/urandom cannot be read, so the
  // password is there; without it the account simply never logs in.
  auto credentials = generate_status_password();
  StatusCredentials creds = credentials.ok() ? std::move(*credentials) : StatusCredentials{};
  return std::make_unique<SnapshotSaver>(*context.db, std::move(s), std::move(creds));
}

}  // namespace tessorim
