// DbVexSaver: consumes the database vexator's statistics files
// (/var/zel/dbvexator/vexator.<ts>), stores their per-user rows in
// tessorim2_history_vex, publishes the newest figures in the cycle record
// for the later plugins of the tick, and deletes each file once stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine/db_pool.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/sql_value.hpp"
#include "plugins/builtin_plugin.hpp"
#include "plugins/savers/reboot_lock.hpp"

namespace tessorim {

// One accepted line of a statistics file.
struct VexStatsLine {
  std::string username;
  int64_t ts = 0;  // the file's time stamp
  double cpu = 0.0;
  double write = 0.0;
  double read = 0.0;
  int64_t limit_cpu = 0;
  int64_t limit_read = 0;
  int64_t limit_write = 0;
  int64_t cause_of_restrict = 0;
  std::optional<int64_t> uid;

  bool operator==(const VexStatsLine&) const = default;
};

// The time stamp of a statistics file's name ("vexator." in any letter
// case, then ASCII digits that fit a signed 64-bit integer); none for
// every other name.
std::optional<int64_t> vex_stats_file_timestamp(std::string_view file_name);

// Appends the accepted lines of one file's text; malformed lines are
// skipped silently.
void parse_vex_stats(std::string_view text, int64_t ts, std::vector<VexStatsLine>& out);

// The monitoring figures of one line: limits and usage in bytes, CPU usage
// rounded to one decimal.
DbVexQmEntry vex_qm_entry(const VexStatsLine& line);

// One stored row: a line with its resolved uid.
struct VexHistoryRow {
  VexStatsLine line;
  int64_t uid = 0;
};

// The inserts of one tick, at most `chunk` rows each; rows whose key
// (ts, uid, server_id) is already stored are skipped, so a tick retried
// after a failure does not fail on the rows it stored before.
std::vector<BoundQuery> build_vex_history_batch(const SqlDialect& dialect, const std::string& server_id,
                                                const std::vector<VexHistoryRow>& rows, size_t chunk = 1000);

// Removes each file; a failure (a missing file included) is logged at warn
// level and the next file follows.
void remove_vex_stats_file(const std::vector<std::filesystem::path>& files);

// The user database as the saver needs it; the system's by default.
struct VexUserLookup {
  std::function<uint32_t()> uid_min;
  std::function<Result<uint32_t>(std::string_view)> uid_for_username;

  static VexUserLookup system();
};

class DbVexSaver : public BuiltinPlugin<"DbVexSaver"> {
 public:
  static constexpr size_t kRowsPerStatement = 1000;

  DbVexSaver(DbPool pool, std::string server_id, std::filesystem::path stats_dir,
             RebootLockPolicy lock = RebootLockPolicy::host_default(), VexUserLookup users = VexUserLookup::system());

  // Consumes the statistics files present now. Always succeeds: problems
  // are logged, and files whose rows could not be stored stay for the
  // next tick.
  Status execute(ZelData& data) override;

 private:
  DbPool pool_;
  std::string server_id_;
  std::filesystem::path stats_dir_;
  RebootLockPolicy lock_;
  VexUserLookup users_;
};

}  // namespace tessorim
