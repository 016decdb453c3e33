/*
 * Composes the SQL text of the container history reads and pairs it with its parameters. A
 * question with an id becomes a bucketed series, one without becomes a summary grouped by
 * container; the resource table drives the value columns of both, so their aliases agree. Rows
 * with id 0 are not containers: their number is the divisor of the averages. Builders write a
 * marker wherever the server id belongs, and bind_server_id must run last to turn the markers into
 * placeholders. Numbers are printed into the text, while sort and filter keys only select fixed
 * entries.
 */
#include "db/history/history_sql.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/texts/numbers.hpp"
#include "db/engine/dialect.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim::history {

namespace {

// The seven resources in the order every list is built.
struct Resource {
  // Prefixed with a, m or l, the stem gives the aliases of the average, the maximum and the limit;
  // CPU gives aCPU, mCPU and lCPU.
  std::string_view stem;
  std::string_view usage;
  std::string_view limit;
  std::string_view fault;
  std::string_view fault_alias;
};

// kUsageKeys refers to these entries by position, so a reordering must change its indices too.
constexpr std::array<Resource, 7> kResources = {{
    {"CPU", "cpu", "cpu_limit", "cpu_fault", "CPUf"},
    {"EP", "mep", "mep_limit", "mep_fault", "EPf"},
    {"VMem", "mem", "mem_limit", "mem_fault", "VMemF"},
    {"PMem", "memphy", "lmemphy", "memphy_fault", "PMemF"},
    {"Nproc", "nproc", "lnproc", "nproc_fault", "NprocF"},
    {"IO", "io", "io_limit", "io_fault", "IOf"},
    {"IOPS", "iops", "liops", "iops_fault", "IOPSf"},
}};

// The columns the data sub-selects read: the period or the container id,
// then the 21 usage columns.
std::string series_columns() { return "created, " + std::string(schema::kUsageColumns); }
std::string summary_columns() { return "id, " + std::string(schema::kUsageColumns); }
constexpr std::string_view kFaultSum =
    "SUM(cpu_fault) + SUM(mep_fault) + SUM(io_fault) + SUM(mem_fault) + SUM(memphy_fault) + SUM(nproc_fault) + "
    "SUM(iops_fault)";

// The second member is a column alias in kOrderKeys but a whole aggregate expression in
// kFaultKeys.
struct KeyAlias {
  std::string_view key;
  std::string_view alias;
};

// Keys are stored in upper case because order_by_alias raises its input before comparing. A bare
// resource name means its average. MEP sorts by the maximum here, whereas mep in kFaultKeys means
// the fault sum.
constexpr KeyAlias kOrderKeys[] = {
    {"CPU", "aCPU"}, {"ACPU", "aCPU"}, {"MCPU", "mCPU"}, {"LCPU", "lCPU"},
    {"CPUF", "CPUf"}, {"CPU_FAULT", "CPUf"},
    {"EP", "aEP"}, {"AEP", "aEP"}, {"MEP", "mEP"}, {"LEP", "lEP"},
    {"EPF", "EPf"}, {"EP_FAULT", "EPf"},
    {"VMEM", "aVMem"}, {"AVMEM", "aVMem"}, {"MVMEM", "mVMem"}, {"LVMEM", "lVMem"},
    {"VMEMF", "VMemF"}, {"VMEM_FAULT", "VMemF"},
    {"PMEM", "aPMem"}, {"APMEM", "aPMem"}, {"MPMEM", "mPMem"}, {"LPMEM", "lPMem"},
    {"PMEMF", "PMemF"}, {"PMEM_FAULT", "PMemF"},
    {"NPROC", "aNproc"}, {"ANPROC", "aNproc"}, {"MNPROC", "mNproc"}, {"LNPROC", "lNproc"},
    {"NPROCF", "NprocF"}, {"NPROC_FAULT", "NprocF"},
    {"IO", "aIO"}, {"AIO", "aIO"}, {"MIO", "mIO"}, {"LIO", "lIO"},
    {"IOF", "IOf"}, {"IO_FAULT", "IOf"},
    {"IOPS", "aIOPS"}, {"AIOPS", "aIOPS"}, {"MIOPS", "mIOPS"}, {"LIOPS", "lIOPS"},
    {"IOPSF", "IOPSf"}, {"IOPS_FAULT", "IOPSf"},
    {"ANYF", "anyF"}, {"ANY_FAULT", "anyF"},
};

// Usage keys select a resource by its index in kResources.
struct KeyIndex {
  std::string_view key;
  size_t resource;
};

// Keys are stored in lower case to match the lowered input. Only averages can be filtered on, so
// mcpu has no entry here.
constexpr KeyIndex kUsageKeys[] = {
    {"cpu", 0},   {"acpu", 0},   {"cpu_avg", 0},   {"ep", 1},    {"aep", 1},    {"mep_avg", 1},  {"vmem", 2},
    {"avmem", 2}, {"vmem_avg", 2}, {"pmem", 3},    {"apmem", 3}, {"pmem_avg", 3}, {"nproc", 4},  {"anproc", 4},
    {"nproc_avg", 4}, {"io", 5},  {"aio", 5},      {"io_avg", 5}, {"iops", 6},   {"aiops", 6},    {"iops_avg", 6},
};

// Fault keys select an expression; the fault total is kFaultSum.
constexpr KeyAlias kFaultKeys[] = {
    {"cpu", "SUM(cpu_fault)"},      {"mcpu", "SUM(cpu_fault)"},     {"cpuf", "SUM(cpu_fault)"},
    {"ep", "SUM(mep_fault)"},       {"epf", "SUM(mep_fault)"},      {"mep", "SUM(mep_fault)"},
    {"mem", "SUM(mem_fault)"},      {"vmem", "SUM(mem_fault)"},     {"vmemf", "SUM(mem_fault)"},
    {"pmem", "SUM(memphy_fault)"},  {"pmemf", "SUM(memphy_fault)"}, {"nproc", "SUM(nproc_fault)"},
    {"nprocf", "SUM(nproc_fault)"}, {"io", "SUM(io_fault)"},        {"iof", "SUM(io_fault)"},
    {"iops", "SUM(iops_fault)"},    {"iopsf", "SUM(iops_fault)"},   {"any", kFaultSum},
    {"anyf", kFaultSum},            {"any_faults", kFaultSum},
};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The range is half open, so adjoining ranges share no row. The leading AND means the text must
// follow an existing WHERE condition.
std::string range_sql(int64_t from, int64_t to) {
  return " AND created >= " + sql_int(from) + " AND created < " + sql_int(to);
}

// Needs an id, which is dereferenced unchecked, and a positive step, since the bucket expression
// divides by it.
std::string series_query(DbKind kind, const HistoryQuery& q) {
  const std::string b = SqlDialect(kind).time_bucket("created", q.step);
  const std::string range = range_sql(q.from, q.to);
  const std::string data = "(SELECT " + series_columns() +
                           ", 1 as time FROM tessorim2_history WHERE id = " + sql_int(*q.id) + " AND " +
                           std::string(one_container_server(kind)) + " = __SID_PH__" + range + ") AS data";
  // Counts the period rows in each bucket. The left join keeps container buckets that have no
  // period row, and their missing count then reads as 1.
  const std::string counts = "(SELECT " + b + " as bucket, COALESCE(COUNT(*), 1) as tc FROM tessorim2_history " +
                             period_rows_sql(kind, q.from, q.to) + " GROUP BY bucket) AS time_counts";
  // Raw rows stand for one period each, so no weighting is needed. With usages 10 and 20 in a
  // bucket of five periods the average is 30 / 5 = 6, not 15.
  const std::string a = aggregate_columns(kind, "COALESCE(time_counts.tc, 1)", false);
  const uint32_t cap = q.limit != 0 ? q.limit : kHistorySeriesCap;
  // The inner descending order makes LIMIT keep the newest buckets; the outer query restores
  // ascending order. Grouping by tc as well splits nothing, because a bucket has a single count.
  return "SELECT * FROM (SELECT " + b + " as time_bucket, " + a + " FROM " + data + " LEFT JOIN " + counts + " ON " +
         b + " = time_counts.bucket GROUP BY time_bucket, time_counts.tc ORDER BY time_bucket DESC LIMIT " +
         std::to_string(cap) + ") AS capped ORDER BY time_bucket ASC";
}

// The grouped series' value items as they come out for a bucket of one
// row of the container and at most one period row: the sums and maxima
// are the row's values, a limit or fault test looks at the row itself.
std::string single_row_columns() {
  // Must yield the same aliases and values as aggregate_columns, as either statement may serve the
  // same series. No division appears because the period count is 1 here.
  std::string out;
  for (const auto& r : kResources) {
    const std::string usage(r.usage), limit(r.limit), fault(r.fault), stem(r.stem);
    if (!out.empty()) out += ", ";
    out += "CAST(" + usage + " AS REAL) as a" + stem;
    // Usage 40 under limit 100 gives 40 without faults and 100 with one.
    out += ", CASE WHEN " + fault + " > 0 THEN " + limit + " ELSE " + usage + " END as m" + stem;
    out += ", CASE WHEN " + limit + " > 0 THEN " + limit + " ELSE 0 END as l" + stem;
    out += ", " + fault + " as " + std::string(r.fault_alias);
  }
  out += ", cpu_fault + mep_fault + io_fault + mem_fault + memphy_fault + nproc_fault + iops_fault as anyF";
  return out;
}

// Builds one condition per known key, joined by OR. Without a known key the text is empty and
// summary_query adds no condition for it.
std::string usage_clause(DbKind kind, const HistoryFilter& filter, const std::string& tc) {
  std::string out;
  for (const auto& key : filter.first) {
    const std::string lower = ascii_lower(key);
    const KeyIndex* found = nullptr;
    for (const auto& k : kUsageKeys)
      if (k.key == lower) found = &k;
    if (found == nullptr) continue;
    const Resource& r = kResources[found->resource];
    const std::string num = weighted_avg_sql(true, kind, r.usage);
    if (!out.empty()) out += " OR ";
    // Compares average usage as a fraction of the limit: an average of 50 under a limit of 100 is
    // 0.5. One row with limit 0 makes the divisor NULL, so the comparison is not true and this key
    // does not select the container.
    out += "(" + num + " / " + tc + ") / NULLIF(CASE WHEN MIN(" + std::string(r.limit) + ") > 0 THEN MAX(" +
           std::string(r.limit) + ") ELSE 0 END, 0) >= " + sql_number(filter.second);
  }
  return out.empty() ? out : "(" + out + ")";
}

// The threshold applies to the plain fault sum over the range, not to an average per period.
std::string fault_clause(const HistoryFilter& filter) {
  std::string out;
  for (const auto& key : filter.first) {
    const std::string lower = ascii_lower(key);
    const KeyAlias* found = nullptr;
    for (const auto& k : kFaultKeys)
      if (k.key == lower) found = &k;
    // Callers refuse other keys before building; one that slips through
    // selects nothing rather than entering the text.
    if (found == nullptr) continue;
    if (!out.empty()) out += " OR ";
    out += std::string(found->alias) + " >= " + sql_number(filter.second);
  }
  return out.empty() ? out : "(" + out + ")";
}

std::string summary_query(DbKind kind, const HistoryQuery& q, const std::optional<X60Window>& window) {
  std::string ids;
  if (q.ids) {
    // An absent list means no restriction, but an empty one must match nothing; it gets a false
    // condition because several servers reject an empty IN list.
    if (q.ids->empty()) {
      ids = " AND 1=0";
    } else {
      ids = " AND id IN (";
      for (size_t i = 0; i < q.ids->size(); ++i) ids += (i ? "," : "") + sql_int((*q.ids)[i]);
      ids += ")";
    }
  }
  const std::string data = window_data_sql("tessorim2_history", summary_columns(), q.from, q.to, window, ids);
  // Counts raw period rows over the whole range even when a window is used; the weighting of
  // hourly rows by their time column keeps the sums on that same scale.
  const std::string tc = period_count_sql(kind, q.from, q.to);
  // Rows with id 0 mark periods and would otherwise appear as a container.
  std::string sql = "SELECT id, " + aggregate_columns(kind, tc, true) + " FROM " + data + " WHERE id != 0 GROUP BY id";
  std::vector<std::string> having;
  if (q.by_usage) {
    std::string c = usage_clause(kind, *q.by_usage, tc);
    if (!c.empty()) having.push_back(std::move(c));
  }
  if (q.by_fault) {
    std::string c = fault_clause(*q.by_fault);
    if (!c.empty()) having.push_back(std::move(c));
  }
  // Both filters must hold when both are given. Each clause comes parenthesized, so its inner ORs
  // stay together under this AND.
  for (size_t i = 0; i < having.size(); ++i) sql += (i ? " AND " : " HAVING ") + having[i];
  sql += " ORDER BY " + std::string(order_by_alias(q.order_by)) + " DESC";
  // A limit of 0 leaves the summary uncapped, unlike the series, where it selects the default cap.
  if (q.limit != 0) sql += " LIMIT " + std::to_string(q.limit);
  return sql;
}

}  // namespace

std::string sql_int(int64_t value) { return std::to_string(value); }

// The filter is pasted into every branch as it stands, so it must be empty or start with AND and
// use columns both tables have.
std::string window_data_sql(std::string_view table, std::string_view columns, int64_t from, int64_t to,
                            const std::optional<X60Window>& window, std::string_view filter) {
  const std::string raw = "SELECT " + std::string(columns) + ", 1 as time FROM " + std::string(table) +
                          " WHERE server_id = __SID_PH__";
  const std::string f(filter);
  if (!window) return "(" + raw + range_sql(from, to) + f + ") AS data";
  // The raw rows on either side of the window, each its own range of the
  // (server_id, created) index: a test that only excluded the window would
  // still walk every raw row inside it.
  const std::string ws = sql_int(window->start), we = sql_int(window->end);
  // The three branches do not overlap. For the range [0, 10800) and the window 1 to 7200, raw rows
  // cover 0 and 7201 to 10799, and hourly rows the rest. UNION ALL is essential: the summary does
  // not select created, so a plain UNION would merge periods with identical values.
  return "(" + raw + range_sql(from, std::min(to, window->start)) + f + " UNION ALL " + raw + " AND created > " + we +
         " AND created < " + sql_int(to) + f + " UNION ALL SELECT " + std::string(columns) + ", time FROM " +
         std::string(table) + "_x60 WHERE server_id = __SID_PH__ AND created >= " + ws + " AND created <= " + we + f +
         ") AS data";
}

// In SQLite a unary plus keeps a term from being used for an index, which steers the planner
// towards looking rows up by container id instead of by server.
std::string_view one_container_server(DbKind kind) { return kind == DbKind::Sqlite ? "+server_id" : "server_id"; }

// Shared by the bucket counts, the total count and the period times, so all three look at the same
// rows.
std::string period_rows_sql(DbKind kind, int64_t from, int64_t to) {
  return "WHERE id = 0 AND " + std::string(one_container_server(kind)) + " = __SID_PH__" + range_sql(from, to);
}

// A count of 0 becomes 1, so the averages never divide by zero. The outer parentheses let the text
// stand as a divisor.
std::string period_count_sql(DbKind kind, int64_t from, int64_t to) {
  return "(SELECT COALESCE(NULLIF(COUNT(*), 0), 1) FROM tessorim2_history " + period_rows_sql(kind, from, to) + ")";
}

// NaN and infinities have no portable SQL literal; NULL instead makes the threshold comparison not
// true, so it selects nothing.
std::string sql_number(double value) {
  if (!std::isfinite(value)) return "NULL";
  return format_float_display(value);
}

// Weighting needs a time column in the data: an hourly row with usage 10 and time 60 adds 600, as
// sixty raw rows of 10 would.
std::string weighted_avg_sql(bool weighted, DbKind kind, std::string_view column) {
  return SqlDialect(kind).float_sum(weighted ? std::string(column) + " * time" : std::string(column));
}

// The period count is pasted right after a division sign, so it must be a single operand such as a
// call or a parenthesized subquery.
std::string aggregate_columns(DbKind kind, std::string_view period_count, bool weighted) {
  std::string out;
  for (const auto& r : kResources) {
    const std::string usage(r.usage), limit(r.limit), fault(r.fault), stem(r.stem);
    if (!out.empty()) out += ", ";
    out += weighted_avg_sql(weighted, kind, usage) + " / " + std::string(period_count) + " as a" + stem;
    out += ", CASE WHEN SUM(" + fault + ") > 0 THEN MAX(" + limit + ") ELSE MAX(" + usage + ") END as m" + stem;
    // Limits 50 and 100 give 100, but a single row with limit 0 makes the whole group read as 0.
    out += ", CASE WHEN MIN(" + limit + ") > 0 THEN MAX(" + limit + ") ELSE 0 END as l" + stem;
    out += ", SUM(" + fault + ") as " + std::string(r.fault_alias);
  }
  out += ", " + std::string(kFaultSum) + " as anyF";
  return out;
}

// An unknown key falls back to average CPU, so the caller's text never reaches ORDER BY. The
// returned view refers to a literal and outlives the key.
std::string_view order_by_alias(std::string_view key) {
  const std::string upper = ascii_upper(key);
  for (const auto& k : kOrderKeys)
    if (k.key == upper) return k.alias;
  return "aCPU";
}

// Adds one parameter per marker, in text order. A windowed summary without a usage filter has ten:
// seven from the period count in each average and three from the data branches.
HistorySql bind_server_id(DbKind kind, std::string_view sql, const std::string& server_id) {
  HistorySql out;
  uint32_t n = 1;
  size_t pos = 0;
  while (true) {
    const size_t hit = sql.find(kServerIdMarker, pos);
    if (hit == std::string_view::npos) break;
    out.first.append(sql.substr(pos, hit - pos));
    out.first += next_placeholder(kind, n);
    out.second.push_back(server_id);
    // The search resumes behind the marker in the source text, so inserted placeholders are not
    // scanned again.
    pos = hit + kServerIdMarker.size();
  }
  out.first.append(sql.substr(pos));
  return out;
}

// Rows come newest first, so the caller has to reverse them. Rows of one bucket are adjacent,
// which lets it spot a shared bucket by comparing neighbours: with step 60, times 130 and 170 both
// fall in 120.
HistorySql build_single_row_series_query(const HistoryQuery& query) {
  const HistoryQuery& q = query;
  const uint32_t cap = q.limit != 0 ? q.limit : kHistorySeriesCap;
  const std::string bucket = SqlDialect(DbKind::Sqlite).time_bucket("created", q.step);
  const std::string sql = "SELECT " + bucket + " as time_bucket, " +
                          single_row_columns() + " FROM tessorim2_history WHERE id = " + sql_int(*q.id) + " AND " +
                          std::string(one_container_server(DbKind::Sqlite)) + " = __SID_PH__" +
                          range_sql(q.from, q.to) + " ORDER BY created DESC LIMIT " + std::to_string(cap);
  return bind_server_id(DbKind::Sqlite, sql, q.server_id);
}

// Ascending order puts periods of one bucket next to each other, as periods_one_per_bucket
// compares only neighbours.
HistorySql build_period_times_query(DbKind kind, const HistoryQuery& query) {
  return bind_server_id(kind,
                        "SELECT created FROM tessorim2_history " + period_rows_sql(kind, query.from, query.to) +
                            " ORDER BY created ASC",
                        query.server_id);
}

// The window matters only to the summary; a series ignores it and reads raw rows.
HistorySql build_history_query(DbKind kind, const HistoryQuery& query, const std::optional<X60Window>& window) {
  const std::string sql = query.id ? series_query(kind, query) : summary_query(kind, query, window);
  return bind_server_id(kind, sql, query.server_id);
}

}  // namespace tessorim::history
