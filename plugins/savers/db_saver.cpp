#include "plugins/savers/db_saver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/pg_copy.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"
#include "plugins/builtin_table.hpp"
#include "plugins/savers/saver_sql.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_plugins::savers";

// The backend's replace-by-key insert of the server row.
BoundQuery server_row_query(const SqlDialect& dialect, const std::string& server_id, uint32_t zel_version) {
  std::string sql = std::string(dialect.upsert_prefix()) + " " + std::string(schema::kServers) +
                    " (server_id, zel_version) VALUES " + dialect.row_placeholders(2, 0);
  sql += dialect.upsert_suffix("server_id", "zel_version = " + dialect.incoming("zel_version"));
  return BoundQuery{std::move(sql), {SqlValue::Text(server_id), SqlValue::Int(zel_version)}};
}

}  // namespace

HistoryInsertRow history_row(const AggregatedZelUsage& u, const std::string& server_id) {
  HistoryInsertRow r;
  r.server_id = server_id;
  r.id = u.id;
  fill_history_usage(r, u);
  return r;
}

namespace {

// Hands `visit` the statements of one period in order, stopping at the
// first that fails.
template <typename Visit>
Status for_each_history_statement(const SqlDialect& dialect, const std::string& server_id, uint32_t zel_version,
                                  const std::vector<HistoryInsertRow>& rows, size_t chunk, Visit visit) {
  Status done = visit(server_row_query(dialect, server_id, zel_version));
  if (!done.ok()) return done;
  return for_each_chunk(rows, chunk, [&dialect](const std::vector<HistoryInsertRow>& part) {
    return build_history_insert_ignoring_duplicates(dialect, part);
  }, visit);
}

}  // namespace

std::vector<BoundQuery> build_history_batch(const SqlDialect& dialect, const std::string& server_id, uint32_t zel_version,
                                            const std::vector<HistoryInsertRow>& rows, size_t chunk) {
  std::vector<BoundQuery> batch;
  batch.reserve(1 + (rows.size() + chunk - 1) / chunk);
  (void)for_each_history_statement(dialect, server_id, zel_version, rows, chunk, [&batch](BoundQuery q) -> Status {
    batch.push_back(std::move(q));
    return {};
  });
  return batch;
}

namespace {

// The runs of rows already made.
class MadeRows : public HistoryRowRuns {
 public:
  explicit MadeRows(const std::vector<HistoryInsertRow>& rows) : rows_(rows) {}
  size_t size() const override { return rows_.size(); }
  bool next(std::vector<HistoryInsertRow>& run, size_t max) override {
    const size_t end = std::min(rows_.size(), next_ + max);
    run.assign(rows_.begin() + static_cast<std::ptrdiff_t>(next_), rows_.begin() + static_cast<std::ptrdiff_t>(end));
    next_ = end;
    return !run.empty();
  }
  void rewind() override { next_ = 0; }

 private:
  const std::vector<HistoryInsertRow>& rows_;
  size_t next_ = 0;
};

// A period's records in the order of their ids. The history key leads with
// the container id, and the hosts sharing a server store the same ids: in
// id order, one period's rows go into that key's pages one after another,
// where the map's order sends each row to a page far from the last.
std::vector<const AggregatedZelUsage*> records_by_id(const AggregatedZelUsageMap& records) {
  std::vector<const AggregatedZelUsage*> ordered;
  ordered.reserve(records.size());
  for (const auto& [id, usage] : records) ordered.push_back(&usage);
  std::sort(ordered.begin(), ordered.end(),
            [](const AggregatedZelUsage* a, const AggregatedZelUsage* b) { return a->id < b->id; });
  return ordered;
}

// The runs of the rows of a tick's records, each made as its run is asked
// for, in id order.
class RecordRows : public HistoryRowRuns {
 public:
  RecordRows(const AggregatedZelUsageMap& records, const std::string& server_id)
      : records_(records_by_id(records)), server_id_(server_id) {}
  size_t size() const override { return records_.size(); }
  bool next(std::vector<HistoryInsertRow>& run, size_t max) override {
    run.clear();
    for (; next_ < records_.size() && run.size() < max; ++next_) run.push_back(history_row(*records_[next_], server_id_));
    return !run.empty();
  }
  void rewind() override { next_ = 0; }

 private:
  const std::vector<const AggregatedZelUsage*> records_;
  const std::string& server_id_;
  size_t next_ = 0;
};

}  // namespace

Status write_history_period(DbSession& session, const std::string& server_id, uint32_t zel_version,
                            HistoryRowRuns& rows, HistoryRoute route, size_t chunk) {
  const SqlDialect dialect(session.kind());
  chunk = std::max<size_t>(chunk, 1);
  rows.rewind();
  // A caller may have begun the transaction to take a lock inside it.
  if (!session.in_transaction()) {
    Status begun = session.begin();
    if (!begun.ok()) return begun;
  }
  auto run = [&session](const BoundQuery& q) -> Status {
    auto r = session.execute_with(q.sql, q.params);
    if (!r.ok()) return std::move(r).error();
    return {};
  };
  Status written = run(server_row_query(dialect, server_id, zel_version));
  if (!written.ok()) return written;
  std::vector<HistoryInsertRow> part;
  part.reserve(std::min(chunk, rows.size()));
  if (route == HistoryRoute::Copy) {
    // The rows go one chunk at a time, as text made from the very values
    // the inserts bind.
    size_t sent = 0;
    std::vector<SqlValue> values;
    auto copied = session.copy_in(pg_copy_statement(schema::kHistory, history_columns()), [&](std::string& piece) {
      values.clear();
      rows.next(part, chunk);
      for (const HistoryInsertRow& r : part) push_history_params(values, r);
      sent += part.size();
      append_pg_copy_rows(piece, values, kHistoryWidth);
      return !part.empty() && sent < rows.size();
    });
    if (!copied.ok()) return std::move(copied).error();
  } else {
    while (written.ok() && rows.next(part, chunk)) written = run(build_history_insert_ignoring_duplicates(dialect, part));
  }
  // A failed statement leaves the transaction open; dropping the session
  // rolls it back before the connection returns to the pool.
  if (!written.ok()) return written;
  return session.commit();
}

Status write_history_period(DbSession& session, const std::string& server_id, uint32_t zel_version,
                            const std::vector<HistoryInsertRow>& rows, HistoryRoute route, size_t chunk) {
  MadeRows runs(rows);
  return write_history_period(session, server_id, zel_version, runs, route, chunk);
}

DbSaver::DbSaver(DbPool pool, std::string server_id, RebootLockPolicy lock, int64_t write_delay,
                 int64_t write_deadline, std::chrono::milliseconds turn_wait)
    : pool_(std::move(pool)),
      server_id_(std::move(server_id)),
      lock_(std::move(lock)),
      write_delay_(std::clamp<int64_t>(write_delay, 0, static_cast<int64_t>(kMaxWriteDelay))),
      write_deadline_(std::clamp<int64_t>(write_deadline, write_delay_, static_cast<int64_t>(kMaxWriteDelay))),
      turn_wait_(std::max(turn_wait, std::chrono::milliseconds::zero())) {}

namespace {

// The server lock the hosts sharing a history table take for the write
// of a period, for its transaction (MySQL: until let go). The lock names
// the table's home: MySQL's named locks are server-wide, so the name
// carries the database; PostgreSQL's advisory locks belong to one
// database, whose schemas may each hold a history of their own, so the
// key is taken from the schema's name.
constexpr const char* kTurnLockName = "LEFT(CONCAT('tessorim2_history_write.', DATABASE()), 64)";
constexpr const char* kTurnLockKey = "hashtext('tessorim2_history_write.' || current_schema())";
constexpr SqlDialect::LockScope kTurnScope = SqlDialect::LockScope::Transaction;

// How often a write waiting for its turn asks again: a write of one host
// takes some milliseconds.
constexpr std::chrono::milliseconds kTurnRetry{2};

}  // namespace

HistoryWriteTurn history_write_turn(DbKind kind) {
  const SqlDialect dialect(kind);
  return {dialect.try_lock(kTurnLockName, kTurnLockKey, kTurnScope),
          dialect.release_lock(kTurnLockName, kTurnLockKey, kTurnScope)};
}

Status DbSaver::write(HistoryRowRuns& rows, uint32_t zel_version, bool take_turn, bool* put_off) {
  turn_waited_ms_ = 0;
  auto session = DbSession::open(pool_);
  if (!session.ok()) return std::move(session).error();
  const HistoryWriteTurn turn = history_write_turn(session->kind());
  if (!take_turn || turn.take.empty()) return write(*session, rows, zel_version);
  Status begun = session->begin();
  if (!begun.ok()) return begun;
  Clock& clock = real_clock();
  const auto asked = clock.steady_now();
  auto taken = try_server_lock(*session, turn.take, clock, asked + turn_wait_, kTurnRetry);
  turn_waited_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - asked).count();
  if (!taken.ok()) return std::move(taken).error();
  if (!*taken && put_off != nullptr) {
    // Another host is still writing its period: dropping the session ends
    // the empty transaction.
    *put_off = true;
    return {};
  }
  Status written = write(*session, rows, zel_version);
  if (*taken && !turn.release.empty()) (void)session->fetch_rows(turn.release, {});
  return written;
}

// One transaction, the period's values held one chunk at a time rather
// than all at once on the closing tick. PostgreSQL takes the rows by COPY,
// which costs the server far less per row than the inserts, so hosts that
// share it hold its index pages for less time.
Status DbSaver::write(DbSession& session, HistoryRowRuns& rows, uint32_t zel_version) {
  if (SqlDialect(session.kind()).takes_copy()) {
    Status copied = write_history_period(session, server_id_, zel_version, rows, HistoryRoute::Copy, kRowsPerStatement);
    if (copied.ok()) return copied;
    // COPY has no form that skips stored rows: a period stored before
    // (its commit went through, its answer was lost) fails it. Once the
    // live connection has rolled it back, the inserts that skip stored
    // rows write the period (the rollback ended the write turn too, and
    // this rare write goes without it); a connection that is gone fails
    // as it is.
    if (!session.rollback().ok()) return copied;
  }
  return write_history_period(session, server_id_, zel_version, rows, HistoryRoute::Inserts,
                              history_rows_per_insert(SqlDialect(session.kind())));
}

Status DbSaver::write(const Period& period) {
  MadeRows rows(period.rows);
  return write(rows, period.zel_version);
}

// What the saver's backlog logs.
constexpr BacklogTexts kBacklogTexts = {
    "DBSaver: wrote kept history periods",
    "DBSaver: dropped kept history period, older than an hour",
    "DBSaver: kept history period for retry"};

Status DbSaver::write_backlog() {
  return write_kept_periods(backlog_, [this](const Period& p) { return write(p); }, kTarget, kBacklogTexts);
}

void DbSaver::keep(Period period) {
  keep_failed_period(backlog_, std::move(period), kTarget, kBacklogTexts);
}

DbSaver::Period DbSaver::period_of(const ZelData& data) const {
  Period period;
  period.zel_version = data.ZEL_VERSION;
  period.rows.reserve(data.zel_usage.size());
  for (const AggregatedZelUsage* usage : records_by_id(data.zel_usage)) {
    period.rows.push_back(history_row(*usage, server_id_));
    period.created = std::max(period.created, usage->created);
  }
  return period;
}

Status DbSaver::execute(ZelData& data) {
  const bool closing = data.zel_usage_ready && !data.zel_usage.empty();
  // Without a write delay the closed period is written on this tick,
  // straight from its records: the period's rows are not all made at
  // once beside the statements.
  if (closing && write_delay_ == 0 && !held_) return store_closed(data);
  std::optional<Period> closed;
  if (closing) closed = period_of(data);

  Status status;
  if (closed) {
    // A period still held when the next one closes is overdue: it goes
    // first, so the periods reach the database in order.
    if (held_) status = store_held(false);
    held_ = std::move(closed);
    held_closed_ = data.timestamp;
    held_due_ = data.timestamp + write_delay_;
    held_deadline_ = data.timestamp + write_deadline_;
  } else if (data.zel_usage_ready && !held_ && !backlog_.empty()) {
    // A closing tick without usage still retries the kept periods.
    return store_rows(nullptr, 0, 0, nullptr);
  }
  // A clock set back before the close does not hold the period until it
  // catches up again. Before its deadline the write waits for the next
  // tick while another host sharing the server writes.
  if (held_ && (data.timestamp >= held_due_ || data.timestamp < held_closed_)) {
    const bool may_wait = data.timestamp >= held_closed_ && data.timestamp < held_deadline_;
    Status stored = store_held(may_wait);
    if (status.ok()) status = std::move(stored);
  }
  return status;
}

Status DbSaver::store_held(bool may_wait) {
  MadeRows rows(held_->rows);
  bool put_off = false;
  Status status = store_rows(&rows, held_->zel_version, held_->created, [this] { return std::move(*held_); }, true,
                             may_wait ? &put_off : nullptr);
  if (put_off) {
    log_debug(kTarget, "DBSaver: history period write waits for another host's write",
              {{"created", LogValue(held_->created)}});
  } else {
    held_.reset();
  }
  return status;
}

Status DbSaver::shutdown() {
  // The held period is written after the kept ones; without one, the kept
  // ones still get their last try, since they live only in the process.
  if (held_) return store_held(false);
  if (!backlog_.empty()) return store_rows(nullptr, 0, 0, nullptr);
  return {};
}

Status DbSaver::store_closed(const ZelData& data) {
  int64_t created = 0;
  for (const auto& [id, usage] : data.zel_usage) created = std::max(created, usage.created);
  RecordRows rows(data.zel_usage, server_id_);
  return store_rows(&rows, data.ZEL_VERSION, created, [this, &data] { return period_of(data); });
}

Status DbSaver::store_rows(HistoryRowRuns* rows, uint32_t zel_version, int64_t created,
                           const std::function<Period()>& to_keep, bool take_turn, bool* put_off) {
  // The lock covers the database work; an absent lock never stops it.
  auto lock = RebootLock::acquire(lock_);
  // When a kept period cannot be written, this one is not tried: the
  // database is most likely still out of reach, and each try can cost the
  // pool's whole wait.
  Status status = write_backlog();
  bool stored = rows == nullptr;
  if (rows != nullptr && status.ok()) {
    // A write put off for another host's succeeds having stored nothing:
    // its period stays with the caller.
    status = write(*rows, zel_version, take_turn, put_off);
    stored = status.ok();
    if (!stored) {
      log_warn(kTarget, "DBSaver: failed to store history period",
               {{"created", LogValue(created)},
                {"rows", LogValue(rows->size())},
                {"error", log_display(status.error().display())}});
    } else if (put_off == nullptr || !*put_off) {
      log_debug(kTarget, "DBSaver: inserted history rows",
                {{"rows", LogValue(rows->size())}, {"turn_wait_ms", LogValue(turn_waited_ms_)}});
    }
  }
  if (!stored) keep(to_keep());
  if (lock) lock->release();
  return status;
}

std::unique_ptr<Plugin> make_db_saver(const BuiltinContext& context) {
  if (context.db == nullptr) return nullptr;
  // A SQLite file serves one host: only a shared database server gets
  // the spread.
  const bool shared = context.db->shared_server();
  return std::make_unique<DbSaver>(*context.db, context.config.server_id, RebootLockPolicy::host_default(),
                                   host_period_write_delay(context.config, shared),
                                   host_period_write_deadline(context.config, shared));
}

}  // namespace tessorim
