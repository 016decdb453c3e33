/*
 * Turns a tick's per-domain usage into history rows and catalogue upserts, and writes both under
 * the reboot lock. A run checks for overlap, drains the backlog of earlier failed periods, writes
 * the current period and only then touches the catalogue. A period whose history is not written
 * joins the backlog, which later runs and shutdown() drain. The in-memory catalogue state (known
 * keys, refresh time, registry) changes only once the last catalogue batch has succeeded, so a
 * failed run never marks domains as written.
 */
#include "plugins/savers/domain_history_saver.hpp"

#include <algorithm>
#include <string>

#include "core/log.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"
#include "plugins/builtin_table.hpp"
#include "plugins/savers/saver_sql.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_plugins::savers";

// Formats ids for the log fields: {7, 12} gives "[7, 12]" and no ids give "[]".
std::string id_list(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

// The key is the pair (owner uid, domain id), in that order; the remaining usage columns are set
// by fill_history_usage.
DomainHistoryInsertRow domain_history_row(const DomainUsageKey& key, const AggregatedZelUsage& u,
                                          const std::string& server_id) {
  DomainHistoryInsertRow r;
  r.server_id = server_id;
  r.owner_uid = key.first;
  r.domain_id = key.second;
  fill_history_usage(r, u);
  return r;
}

BoundQuery build_catalogue_upsert(const SqlDialect& dialect, const std::string& server_id, uint32_t owner_uid, uint32_t domain_id,
                                  const DomainEntry& entry, int64_t seen) {
  const std::string table(schema::kDomain);
  // The seven columns, the seven placeholders and the seven bound values below must stay in the
  // same order.
  std::string sql = "INSERT INTO " + table +
                    " (server_id, owner_uid, domain_id, domain_name, docroot, first_seen, last_seen) VALUES " +
                    dialect.row_placeholders(7, 0);
  sql += dialect.on_conflict_update("server_id, owner_uid, domain_id");
  // first_seen is missing from the update list on purpose: that is how a conflict leaves the
  // stored value alone. COALESCE falls back to the stored column only for an incoming NULL, which
  // is bound when the registry entry has no name.
  sql += "domain_name=COALESCE(" + dialect.incoming("domain_name") + ", " + dialect.stored(table, "domain_name") +
         "), docroot=COALESCE(" + dialect.incoming("docroot") + ", " + dialect.stored(table, "docroot") +
         "), last_seen=" + dialect.incoming("last_seen");
  // `seen` is bound twice, as first_seen for a new row and as last_seen for both a new and an
  // existing one.
  return BoundQuery{std::move(sql),
                    {SqlValue::Text(server_id), SqlValue::Int(owner_uid), SqlValue::Int(domain_id),
                     entry.domain_name ? SqlValue::Text(*entry.domain_name) : SqlValue::Null(),
                     SqlValue::Text(entry.docroot), SqlValue::Int(seen), SqlValue::Int(seen)}};
}

DomainHistorySaver::DomainHistorySaver(DbPool pool, std::string server_id, RebootLockPolicy lock,
                                       TaggedEmitter tagged)
    : pool_(std::move(pool)), server_id_(std::move(server_id)), lock_(std::move(lock)), tagged_(std::move(tagged)) {}

// Sorts registered domain ids found among the accounts into two groups. With id 5001 registered to
// owner 1001, a parent_zep_id of 1001 puts it inside; another parent, or no stats entry, puts it
// outside. Inside ids are logged as an error, outside ids only at debug level.
void DomainHistorySaver::check_overlap(const ZelData& data) {
  const DomainOwnerMap& registry = *data.domain_owners;
  const ZelUsageMap& accounts = *data.zel_usages_5s;
  // Without a registry or accounts there can be no overlap. Forgetting the last report lets the
  // same ids be reported again if they come back.
  if (registry.empty() || accounts.empty()) {
    reported_overlap_.clear();
    return;
  }
  std::vector<uint32_t> inside;
  std::vector<uint32_t> outside;
  for (const auto& [id, usage] : accounts) {
    auto reg = registry.find(id);
    if (reg == registry.end()) continue;
    auto st = data.stats.find(id);
    if (st != data.stats.end() && st->second.parent_zep_id == reg->second.owner_uid)
      inside.push_back(id);
    else
      outside.push_back(id);
  }
  // The comparison with the last report is element by element, so both sides must be sorted for
  // equal sets to compare equal.
  std::sort(inside.begin(), inside.end());
  std::sort(outside.begin(), outside.end());
  if (!outside.empty()) {
    log_debug(kTarget,
              "DomainHistorySaver: registered domain ZEL ids are live outside their owner's ZEP, so they are "
              "reported as accounts; the id collision is zel-utils', not a double-count",
              {{"domain_ids", log_display(id_list(outside))}});
  }
  // The error is logged when the set changes, not on every tick: {5, 9} on two ticks in a row logs
  // once, and a following {5} logs again.
  if (!inside.empty() && inside != reported_overlap_) {
    auto emit = [&] {
      log_error(kTarget,
                "DomainHistorySaver: domain ZEL ids appear among the account rows; their usage is being counted "
                "as a user and double-counted against the owner",
                {{"domain_ids", log_display(id_list(inside))}, {"accounts", LogValue(accounts.size())}});
    };
    // The tagged emitter is empty by default; the error is then logged without the tag.
    if (tagged_)
      tagged_({{"feature", "domain_zel"}}, emit);
    else
      emit();
  }
  // Stored even when empty, so one tick without overlap resets the suppression. It must follow the
  // logging, which still reads `inside`.
  reported_overlap_ = std::move(inside);
}

// Splits the period by the dialect's rows per insert and hands all statements to one execute_batch
// call, so a single result decides whether the period counts as stored. The inserts ignore
// duplicates, so retrying a period does not fail on rows that are already there.
Status DomainHistorySaver::write(const Period& period) {
  const SqlDialect dialect = pool_.dialect();
  std::vector<BoundQuery> history;
  append_chunked(history, period.rows, history_rows_per_insert(dialect),
                 [dialect](const std::vector<DomainHistoryInsertRow>& part) {
                   return build_domain_history_insert_ignoring_duplicates(dialect, part);
                 });
  auto stored = execute_batch(pool_, history);
  if (!stored.ok()) return std::move(stored).error();
  return {};
}

// What the saver's backlog logs.
constexpr BacklogTexts kBacklogTexts = {
    "DomainHistorySaver: wrote kept per-domain history periods",
    "DomainHistorySaver: dropped kept per-domain history period, older than an hour",
    "DomainHistorySaver: kept per-domain history period for retry"};

// Takes no lock itself, because execute() calls it with the reboot lock already held;
// store_backlog() is the variant for callers without it.
Status DomainHistorySaver::write_backlog() {
  return write_kept_periods(backlog_, [this](const Period& p) { return write(p); }, kTarget, kBacklogTexts);
}

// Returns before acquiring the lock when nothing is kept. If no lock is obtained the write still
// goes ahead, hence the conditional release.
Status DomainHistorySaver::store_backlog() {
  if (backlog_.empty()) return {};
  auto lock = RebootLock::acquire(lock_);
  Status status = write_backlog();
  if (lock) lock->release();
  return status;
}

Status DomainHistorySaver::shutdown() { return store_backlog(); }

void DomainHistorySaver::keep(Period period) {
  keep_failed_period(backlog_, std::move(period), kTarget, kBacklogTexts);
}

Status DomainHistorySaver::execute(ZelData& data) {
  check_overlap(data);
  if (data.domain_usage.empty()) {
    // A period that closed without per-domain usage still gives the kept
    // periods their turn.
    if (!data.zel_usage_ready) return {};
    return store_backlog();
  }

  // `first` lets the first record set `newest` whatever its value, so the result is always a real
  // stamp from the data and not the initial 0.
  int64_t newest = 0;
  bool first = true;
  for (const auto& [key, usage] : data.domain_usage) {
    if (first || usage.created > newest) newest = usage.created;
    first = false;
  }
  const SharedDomainOwnerMap& registry = data.domain_owners;
  // Known domains are skipped only while the registry is the same object and the last full refresh
  // is under 300 seconds old. After a refresh at 1000, a period at 1299 uses NewOnly and one at
  // 1300 uses All. A replaced registry forces All, since its names, docroots or owners may differ.
  const CatalogueScope scope = catalogue_registry_ && catalogue_registry_.get() == registry.get() &&
                                       newest - catalogue_refreshed_at_ < kCatalogueRefreshSeconds
                                   ? CatalogueScope::NewOnly
                                   : CatalogueScope::All;

  const SqlDialect dialect = pool_.dialect();
  std::vector<DomainHistoryInsertRow> rows;
  rows.reserve(data.domain_usage.size());
  std::vector<BoundQuery> catalogue;
  std::vector<DomainUsageKey> catalogue_keys;
  size_t unvouched = 0;
  for (const auto& [key, usage] : data.domain_usage) {
    // The history row is added before the catalogue checks, so usage is stored even for a domain
    // that gets no catalogue row.
    rows.push_back(domain_history_row(key, usage, server_id_));
    if (scope == CatalogueScope::NewOnly && catalogued_.count(key) != 0) continue;
    // The registry can have moved on since the usage was collected. Upserting an id that now
    // belongs to someone else would record the new owner's name and docroot under the old owner.
    auto reg = registry->find(key.second);
    if (reg == registry->end() || reg->second.owner_uid != key.first) {
      ++unvouched;
      continue;
    }
    catalogue.push_back(build_catalogue_upsert(dialect, server_id_, key.first, key.second, reg->second, usage.created));
    catalogue_keys.push_back(key);
  }

  Period current;
  current.created = newest;
  current.rows = std::move(rows);
  // Read from `current`, because `rows` has just been moved from.
  const size_t row_count = current.rows.size();

  // One lock spans the backlog, the period and the catalogue; each exit below releases it.
  auto lock = RebootLock::acquire(lock_);
  // When a kept period cannot be written this one is not tried (see DBSaver).
  Status status = write_backlog();
  if (status.ok()) {
    status = write(current);
    if (!status.ok()) {
      log_warn(kTarget, "DomainHistorySaver: failed to store per-domain history period",
               {{"created", LogValue(newest)},
                {"rows", LogValue(row_count)},
                {"error", log_display(status.error().display())}});
    }
  }
  // Reached both when this period's write failed and when a failing backlog kept it from being
  // tried; either way the period is kept and the catalogue is left for a later run.
  if (!status.ok()) {
    keep(std::move(current));
    if (lock) lock->release();
    return status;
  }
  // Sends the upserts in groups: 600 statements go out as 250, 250 and 100. The statements are
  // moved out, but the vector keeps its size, which the closing log line uses.
  for (size_t begin = 0; begin < catalogue.size(); begin += kCatalogueStatementsPerBatch) {
    size_t end = std::min(catalogue.size(), begin + kCatalogueStatementsPerBatch);
    std::vector<BoundQuery> group(std::make_move_iterator(catalogue.begin() + static_cast<std::ptrdiff_t>(begin)),
                                  std::make_move_iterator(catalogue.begin() + static_cast<std::ptrdiff_t>(end)));
    auto done = execute_batch(pool_, group);
    // The history is already stored here, so the period is not kept. Returning before the
    // catalogue state is updated means these keys are not taken as written.
    if (!done.ok()) {
      if (lock) lock->release();
      return std::move(done).error();
    }
  }
  if (lock) lock->release();

  // A full refresh starts the known set afresh, which drops domains without usage in this period.
  // A NewOnly run just adds keys and leaves the refresh time alone, so the 300 seconds count from
  // the last full refresh.
  if (scope == CatalogueScope::All) {
    catalogued_.clear();
    catalogue_refreshed_at_ = newest;
    catalogue_registry_ = registry;
  }
  catalogued_.insert(catalogue_keys.begin(), catalogue_keys.end());
  if (unvouched > 0) {
    log_warn(kTarget,
             "DomainHistorySaver: domains no longer registered to this owner (removed or id reassigned) between "
             "analysis and write; usage stored, catalogue not updated",
             {{"unvouched", LogValue(unvouched)}});
  }
  log_debug(kTarget, "DomainHistorySaver: inserted per-domain history rows",
            {{"rows", LogValue(row_count)},
             {"catalogue", LogValue(catalogue.size())},
             {"catalogue_scope", LogValue(scope == CatalogueScope::All ? "All" : "NewOnly")}});
  return {};
}

// Yields null when no database is configured, since the saver has nowhere to write.
std::unique_ptr<Plugin> make_domain_history_saver(const BuiltinContext& context) {
  if (context.db == nullptr) return nullptr;
  return std::make_unique<DomainHistorySaver>(*context.db, context.config.server_id, RebootLockPolicy::host_default(),
                                              tagged_emitter(context.report_scope));
}

}  // namespace tessorim
