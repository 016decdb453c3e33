// HistoryCleaner: once an hour removes incident snapshot files older than
// the retention, then deletes this server's database rows older than the
// retention settings from the history, roll-up, vexator, incident and
// per-domain tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/engine/db_pool.hpp"
#include "plugins/builtin_plugin.hpp"
#include "plugins/savers/reboot_lock.hpp"

namespace tessorim {

// What the cleaner is built with.
struct HistoryCleanerSettings {
  std::string server_id;
  uint32_t keep_days = 30;
  uint32_t keep_domain_days = 7;  // already capped at keep_days
  std::filesystem::path snapshot_dir;
  RebootLockPolicy lock;
};

// Counts of one snapshot-folder pass.
struct SnapshotCleanCounts {
  uint64_t files = 0;
  uint64_t directories = 0;
};

// Removes the snapshot files (and whole per-account folders) whose time
// stamp is at most `cutoff`. Never follows a symbolic link: the folders
// belong to the accounts. Failures are logged and skipped.
SnapshotCleanCounts clean_snapshot_files(const std::filesystem::path& snapshot_dir, int64_t cutoff);

class HistoryCleaner : public BuiltinPlugin<"HistoryCleaner"> {
 public:
  static constexpr int64_t kHistoryWindowSeconds = 21600;

  HistoryCleaner(DbPool pool, HistoryCleanerSettings settings);

  // One cleaning pass at the cycle's timestamp; fails only with the error
  // of the per-domain step (the other failures are logged).
  Status execute(ZelData& data) override;

 private:
  void clean_history(int64_t cutoff);
  void clean_table(std::string_view table, std::string_view column, int64_t cutoff, const char* done_message,
                   const char* failed_message);
  Status clean_domain_tables(int64_t cutoff);

  DbPool pool_;
  HistoryCleanerSettings settings_;
};


}  // namespace tessorim
