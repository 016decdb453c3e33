/*
 * Reads the usage history of domains over a time range, as totals per domain or as a series of
 * time buckets, and resolves a name, docroot or id to domain keys. query_domain_history_into reads
 * the catalogue, builds one of the two statements and streams its rows to a sink, naming them on
 * the way; query_domain_history collects the same rows into a list. A domain is keyed by owner uid
 * and domain id together, so one domain id may occur under several owners.
 */
#include "db/history/domain_history.hpp"

#include <algorithm>
#include <map>

#include "db/history/history_query.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/row_decode.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim::history {

namespace {

std::string domain_columns() { return std::string(schema::kUsageColumns); }

// The range is half-open: 0 to 60 covers 0 through 59, so adjoining ranges do not count a row
// twice.
std::string range_sql(int64_t from, int64_t to) {
  return " AND created >= " + sql_int(from) + " AND created < " + sql_int(to);
}

// Ids 3 and 7 give "3, 7". Callers must catch an empty list first, because "IN ()" is not valid
// SQL on every backend.
std::string joined(const std::vector<int64_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + sql_int(ids[i]);
  return out;
}

// A step of zero or less becomes 60. The bucket SQL and the row decoding both take the step from
// here, so they agree on the bucket width.
int64_t series_step(const DomainHistoryQuery& q) { return q.step > 0 ? q.step : 60; }

// A catalogue text that names nothing: absent, empty or SQL NULL.
std::optional<std::string> present_text(std::optional<std::string> text) {
  if (!text || text->empty() || *text == "NULL") return std::nullopt;
  return text;
}

struct CatalogueEntry {
  std::optional<std::string> name;
  std::optional<std::string> docroot;
};

Result<std::map<DomainKey, CatalogueEntry>> read_catalogue(const DbPool& pool, const std::string& server_id) {
  uint32_t n = 1;
  const std::string sql = "SELECT owner_uid, domain_id, domain_name, docroot FROM tessorim2_domain WHERE server_id = " +
                          next_placeholder(pool.kind(), n);
  auto rows = fetch_rows(pool, sql, {SqlValue::Text(server_id)});
  if (!rows.ok()) return rows.error();
  std::map<DomainKey, CatalogueEntry> out;
  for (const auto& row : *rows) {
    auto owner = row_get_i64(row, "owner_uid");
    auto domain = row_get_i64(row, "domain_id");
    // A row whose ids do not read as integers can form no key and is skipped. If two rows share a
    // pair, the later one replaces the earlier.
    if (!owner || !domain) continue;
    out[{*owner, *domain}] =
        CatalogueEntry{present_text(text_row_value(row, "domain_name")), present_text(text_row_value(row, "docroot"))};
  }
  return out;
}

// The distinct (owner uid, domain id) pairs of the rows, sorted.
std::vector<DomainKey> distinct_pairs(const std::vector<TextRow>& rows) {
  std::vector<DomainKey> out;
  for (const auto& row : rows) {
    auto owner = row_get_i64(row, "owner_uid");
    auto domain = row_get_i64(row, "domain_id");
    if (owner && domain) out.emplace_back(*owner, *domain);
  }
  // std::unique removes only neighbouring duplicates, so the sort must come first: (2,5), (1,9),
  // (2,5) becomes (1,9), (2,5).
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// Each condition starts with " AND ", so the text must follow an existing one. An absent owner
// list adds no filter, while a present but empty list matches nothing. Owner 1000 with domain 7
// gives " AND owner_uid = 1000 AND domain_id = 7".
std::string owner_filter_sql(const DomainHistoryQuery& query) {
  std::string out;
  if (query.owner_uid) out += " AND owner_uid = " + sql_int(*query.owner_uid);
  if (query.owner_uids)
    out += query.owner_uids->empty() ? " AND 1 = 0" : " AND owner_uid IN (" + joined(*query.owner_uids) + ")";
  if (query.domain_id) out += " AND domain_id = " + sql_int(*query.domain_id);
  return out;
}

// Gives one row per owner and domain, highest value of the chosen order column first, so a limit
// keeps the top domains; a limit of 0 keeps them all. `window` goes to window_data_sql, and none
// is passed for a raw-only read.
HistorySql build_domain_totals_query(DbKind kind, const DomainHistoryQuery& query,
                                     const std::optional<X60Window>& window) {
  const std::string f = owner_filter_sql(query);
  const std::string c = "owner_uid, domain_id, " + domain_columns();
  const std::string data = window_data_sql("tessorim2_history_domain", c, query.from, query.to, window, f);
  const std::string tc = period_count_sql(kind, query.from, query.to);
  std::string sql = "SELECT owner_uid, domain_id, " + aggregate_columns(kind, tc, true) + " FROM " +
                    data + " GROUP BY owner_uid, domain_id ORDER BY " + std::string(order_by_alias(query.order_by)) +
                    " DESC";
  if (query.limit != 0) sql += " LIMIT " + std::to_string(query.limit);
  return bind_server_id(kind, sql, query.server_id);
}

HistorySql build_domain_series_query(DbKind kind, const DomainHistoryQuery& query) {
  // The same bucket expression groups the data and the period counts, which is what lets the two
  // be joined.
  const std::string b = SqlDialect(kind).time_bucket("created", series_step(query));
  const std::string range = range_sql(query.from, query.to);
  const std::string data = "(SELECT created, owner_uid, domain_id, " + domain_columns() +
                           ", 1 as time FROM tessorim2_history_domain WHERE server_id = __SID_PH__" + range +
                           owner_filter_sql(query) + ") AS data";
  // Counts come from tessorim2_history without the owner filter. The LEFT JOIN keeps domain rows
  // whose bucket has no count, and the COALESCE below then uses 1 for it.
  const std::string counts = "(SELECT " + b + " as bucket, COALESCE(COUNT(*), 1) as tc FROM tessorim2_history " +
                             period_rows_sql(kind, query.from, query.to) + " GROUP BY bucket) AS time_counts";
  const std::string a = aggregate_columns(kind, "COALESCE(time_counts.tc, 1)", false);
  // The cap counts result rows, not buckets: with 4 domains in each bucket, a limit of 100 reaches
  // back 25 buckets. The inner query sorts descending so that the newest rows survive the cap, and
  // the outer one puts them back in ascending order.
  const uint32_t cap = query.limit != 0 ? query.limit : kHistorySeriesCap;
  const std::string sql = "SELECT * FROM (SELECT " + b + " as time_bucket, owner_uid, domain_id, " + a + " FROM " +
                          data + " LEFT JOIN " + counts + " ON " + b +
                          " = time_counts.bucket GROUP BY time_bucket, owner_uid, domain_id, time_counts.tc ORDER BY "
                          "time_bucket DESC LIMIT " +
                          std::to_string(cap) + ") AS capped ORDER BY time_bucket ASC";
  return bind_server_id(kind, sql, query.server_id);
}

Status query_domain_history_into(const DbPool& pool, const DomainHistoryQuery& query, HistoryRowSink& out) {
  // Looked up for totals only; a series and a raw-only read leave it empty.
  std::optional<X60Window> window;
  if (!query.series && !query.raw_only) {
    auto w = history_time_range(pool, schema::kHistoryDomainX60, query.server_id, query.from, query.to);
    if (!w.ok()) return w.error();
    window = *w;
  }
  HistoryQuery decoding;
  decoding.id = query.domain_id;
  decoding.server_id = query.server_id;
  decoding.from = query.from;
  decoding.to = query.to;
  decoding.step = series_step(query);
  // The catalogue is read first so each row leaves named.
  auto catalogue = read_catalogue(pool, query.server_id);
  if (!catalogue.ok()) return catalogue.error();

  if (query.series)
    out.reserve(series_reservation(query.from, query.to, decoding.step,
                                   query.limit != 0 ? query.limit : kHistorySeriesCap));
  auto statement = query.series ? build_domain_series_query(pool.kind(), query)
                                : build_domain_totals_query(pool.kind(), query, window);
  // Column positions are the same for the whole result, so they are looked up on the first row
  // only. The flag is needed because a column that is not found also leaves its position empty.
  std::optional<size_t> owner_at, domain_at;
  bool located = false;
  return for_each_history_row(pool, statement, decoding, query.series, [&](const RowView& row, HistoryRow&& r) {
    if (!located) {
      owner_at = row.find("owner_uid");
      domain_at = row.find("domain_id");
      located = true;
    }
    const int64_t row_owner = owner_at ? row.i64(*owner_at).value_or(0) : 0;
    // An id fixed by the query is taken from the query. Otherwise it is read from the row, with 0
    // for a column that is absent or not an integer.
    if (query.domain_id) {
      r.owner_uid = query.owner_uid ? *query.owner_uid : row_owner;
      r.domain_id = *query.domain_id;
    } else {
      r.owner_uid = row_owner;
      r.domain_id = domain_at ? row.i64(*domain_at).value_or(0) : 0;
    }
    // Both branches above set the two ids, so they can be dereferenced here. The docroot stands in
    // for a missing name, and a domain not in the catalogue stays unnamed.
    if (auto it = catalogue->find({*r.owner_uid, *r.domain_id}); it != catalogue->end())
      r.domain_name = it->second.name ? it->second.name : it->second.docroot;
    out.add(std::move(r));
    return true;
  });
}

Result<std::vector<HistoryRow>> query_domain_history(const DbPool& pool, const DomainHistoryQuery& query) {
  HistoryRowList rows;
  // On failure the rows gathered so far are dropped with the list.
  if (auto read = query_domain_history_into(pool, query, rows); !read.ok()) return read.error();
  return std::move(rows).take();
}

Result<std::vector<DomainKey>> resolve_domain(const DbPool& pool, const std::string& server_id,
                                              const std::string& selector,
                                              const std::optional<std::vector<int64_t>>& owners) {
  // An empty catalogue text counts as no name, so an empty selector names
  // nothing.
  if (selector.empty()) return std::vector<DomainKey>();
  std::string o;
  if (owners) o = owners->empty() ? " AND 1 = 0" : " AND owner_uid IN (" + joined(*owners) + ")";
  // Tries the name, then the docroot, then the numeric id, and stops at the first that matches. A
  // domain named "42" therefore hides the domain with id 42. The owner filter applies to all
  // three.
  for (const char* column : {"domain_name", "docroot"}) {
    uint32_t n = 1;
    // Separate statements fix the order in which the placeholders are numbered, which must match
    // the order of the bound values.
    const std::string first = next_placeholder(pool.kind(), n);
    const std::string second = next_placeholder(pool.kind(), n);
    const std::string sql = "SELECT owner_uid, domain_id FROM tessorim2_domain WHERE server_id = " + first + " AND " +
                            column + " = " + second + o;
    auto rows = fetch_rows(pool, sql, {SqlValue::Text(server_id), SqlValue::Text(selector)});
    if (!rows.ok()) return rows.error();
    auto pairs = distinct_pairs(*rows);
    if (!pairs.empty()) return pairs;
  }
  auto id = parse_opt_i64(selector);
  // parse_opt_i64 also refuses "NULL", which no domain id reads as.
  if (!id) return std::vector<DomainKey>();
  uint32_t n = 1;
  const std::string sql = "SELECT owner_uid, domain_id FROM tessorim2_domain WHERE server_id = " +
                          next_placeholder(pool.kind(), n) + " AND domain_id = " + sql_int(*id) + o;
  auto rows = fetch_rows(pool, sql, {SqlValue::Text(server_id)});
  if (!rows.ok()) return rows.error();
  return distinct_pairs(*rows);
}

}  // namespace tessorim::history
