// DBSaver: stores each closed aggregation period in tessorim2_history (one
// row per container) with the server's row in tessorim2_servers, all in
// one transaction under the reboot lock. On a database server that many
// hosts share, each host writes its closed period a few seconds into the
// next one, at a delay taken from its server ID, so that the hosts'
// writes do not all land in the same second on the same index pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/period_write_delay.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/history_rows.hpp"
#include "plugins/builtin_plugin.hpp"
#include "plugins/savers/period_backlog.hpp"
#include "plugins/savers/reboot_lock.hpp"
#include "plugins/savers/saver_sql.hpp"

namespace tessorim {

// The history row of one aggregated record: averages rounded (mep
// truncated), saturating at the 64-bit range, NaN as 0.
HistoryInsertRow history_row(const AggregatedZelUsage& usage, const std::string& server_id);

// The statements of one period: the server row first, then the history
// rows in inserts of at most `chunk` rows that skip rows already stored.
std::vector<BoundQuery> build_history_batch(const SqlDialect& dialect, const std::string& server_id, uint32_t zel_version,
                                            const std::vector<HistoryInsertRow>& rows, size_t chunk = 1000);

// How a period's history rows reach the database: inserts of at most
// `chunk` rows that skip rows already stored (every backend), or one COPY
// fed `chunk` rows at a time (PostgreSQL; a stored row fails it).
enum class HistoryRoute { Inserts, Copy };

// The history rows of one period, handed out a run at a time in one
// order, so that a write holds one statement's rows rather than all of them.
class HistoryRowRuns {
 public:
  virtual ~HistoryRowRuns() = default;
  virtual size_t size() const = 0;
  // Replaces `run` with the next rows, at most `max` (at least 1) of them;
  // false, with `run` empty, when none remain.
  virtual bool next(std::vector<HistoryInsertRow>& run, size_t max) = 0;
  // Starts again from the first row.
  virtual void rewind() = 0;
};

// Writes one period in one transaction of `session`: the server row, then
// the rows by `route`. On failure the transaction is left for the caller
// to roll back (dropping the session does).
Status write_history_period(DbSession& session, const std::string& server_id, uint32_t zel_version,
                            HistoryRowRuns& rows, HistoryRoute route, size_t chunk);
// The same for rows already made.
Status write_history_period(DbSession& session, const std::string& server_id, uint32_t zel_version,
                            const std::vector<HistoryInsertRow>& rows, HistoryRoute route, size_t chunk);

// The write turn of the hosts sharing a database server: `take` takes it
// without waiting and answers 1 when taken; it is held until the
// transaction it was taken in ends (PostgreSQL) or until `release` runs
// (MySQL; empty elsewhere). Both empty on SQLite, whose file serves one
// host.
struct HistoryWriteTurn {
  std::string take;
  std::string release;
};
HistoryWriteTurn history_write_turn(DbKind kind);

class DbSaver : public BuiltinPlugin<"DBSaver"> {
 public:
  // The rows of a COPY chunk, and of an insert into a database server.
  static constexpr size_t kRowsPerStatement = kHistoryRowsPerInsert;
  // How long a tick waits for the write turn while another host holds it:
  // the daemons tick in step, so hosts whose writes fall due in the same
  // second write one after another within it. A tenth of the shortest
  // interval, so the tick still ends well inside its second.
  static constexpr std::chrono::milliseconds kTurnWait{100};

  // `write_delay` seconds after a period closes (0: on the closing tick),
  // and while another host holds the server's write turn past `turn_wait`,
  // on a later tick up to `write_deadline` seconds after the close.
  DbSaver(DbPool pool, std::string server_id, RebootLockPolicy lock = RebootLockPolicy::host_default(),
          int64_t write_delay = 0, int64_t write_deadline = 0, std::chrono::milliseconds turn_wait = kTurnWait);

  // On the tick a period closed: writes the periods kept from earlier
  // failures, oldest first, then this one. A period whose batch fails
  // (nothing of it committed) is kept for the next closing tick, and the
  // first failing batch's error is returned; the inserts skip rows already
  // stored, so a batch that did commit before its connection dropped is
  // not stored twice. With a write delay the closed period is held and
  // written (after the kept ones) on the first tick at or past its due
  // time, or at once when the next period closes first. On a database
  // server the hosts take turns: a due write that finds another host's
  // write under way waits for it up to the turn wait, then for the next
  // tick, until its deadline.
  Status execute(ZelData& data) override;
  // Writes the periods kept from failed writes and a period still held
  // for its delay, so a stop loses none that the database takes.
  Status shutdown() override;

  // The periods waiting to be written again.
  size_t kept_periods() const { return backlog_.size(); }
  // True while a closed period waits for its write delay.
  bool holds_period() const { return held_.has_value(); }

 private:
  using Period = KeptPeriod<HistoryInsertRow>;
  // Writes a period in a transaction of its own. With `take_turn`, first
  // takes the write turn, waiting for it up to the turn wait; when another
  // host still holds it, writes nothing and sets `*put_off` if given, and
  // otherwise writes whoever holds it.
  Status write(HistoryRowRuns& rows, uint32_t zel_version, bool take_turn = false, bool* put_off = nullptr);
  Status write(DbSession& session, HistoryRowRuns& rows, uint32_t zel_version);
  Status write(const Period& period);
  // Writes kept periods oldest first until one fails; its error, if any.
  Status write_backlog();
  void keep(Period period);
  // Writes the kept periods, then `rows` (none: only the kept ones); when
  // `rows` fail, the period `to_keep` makes is kept. The first failure.
  // `take_turn` and `put_off` go to write().
  Status store_rows(HistoryRowRuns* rows, uint32_t zel_version, int64_t created,
                    const std::function<Period()>& to_keep, bool take_turn = false, bool* put_off = nullptr);
  // The same for the held period, written in the write turn; it stays
  // held when, with `may_wait`, another host still holds the turn.
  Status store_held(bool may_wait);
  // The same for the period that closed on this tick, written straight
  // from its records; its rows are made only when it has to be kept.
  Status store_closed(const ZelData& data);
  // The period of the tick's records as the backlog keeps it.
  Period period_of(const ZelData& data) const;

  DbPool pool_;
  std::string server_id_;
  RebootLockPolicy lock_;
  int64_t write_delay_;
  int64_t write_deadline_;
  std::chrono::milliseconds turn_wait_;
  // The milliseconds the last write waited for its turn.
  int64_t turn_waited_ms_ = 0;
  PeriodBacklog<HistoryInsertRow> backlog_;
  // The closed period waiting for its write delay, the tick time at which
  // it closed and the one from which it is due.
  std::optional<Period> held_;
  int64_t held_closed_ = 0;
  int64_t held_due_ = 0;
  int64_t held_deadline_ = 0;
};


}  // namespace tessorim
