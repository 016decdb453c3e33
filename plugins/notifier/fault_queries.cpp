/*
 * Finds the accounts and domains with enough faults in a time window and brings their figures into
 * the units the mails use. Both queries take the same path: the switches become a list of columns,
 * the list becomes the HAVING and ORDER BY text, the statement runs with the server id bound, and
 * the result columns get their exact names back. Account rows are then scaled in place as text,
 * while domain rows are decoded and grouped by owner. Renaming has to come first, because scaling
 * and decoding find values by exact, case-sensitive name.
 */
#include "plugins/notifier/fault_queries.hpp"

#include <limits>
#include <string_view>

#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"

namespace tessorim {

namespace {

// Limits the account statement alone. Its rows are sorted by fault total, so those cut off have
// the smallest totals.
constexpr int64_t kAccountRowCap = 10000;

// The history fault columns of the enabled kinds, in the order that sets
// the statements' conditions and ordering.
std::vector<std::string_view> fault_columns(const FaultKindSwitches& k) {
  std::vector<std::string_view> out;
  if (k.cpu) out.push_back("cpu_fault");
  // One switch adds two columns, so either kind of memory fault can reach the minimum by itself
  // and both count in the ordering.
  if (k.memory) {
    out.push_back("mem_fault");
    out.push_back("memphy_fault");
  }
  if (k.ep) out.push_back("mep_fault");
  if (k.nproc) out.push_back("nproc_fault");
  if (k.io) out.push_back("io_fault");
  if (k.iops) out.push_back("iops_fault");
  return out;
}

// "SUM(<prefix>c) >= min" joined with " OR ", and "SUM(<prefix>c)" joined
// with " + ".
void having_and_order(const std::vector<std::string_view>& cols, std::string_view prefix, int64_t min_faults,
                      std::string& having, std::string& order) {
  // Both outputs are appended to, so they must start empty. For cpu_fault and io_fault with prefix
  // "h." and minimum 5, having becomes "SUM(h.cpu_fault) >= 5 OR SUM(h.io_fault) >= 5" and order
  // becomes "SUM(h.cpu_fault) + SUM(h.io_fault)". The minimum holds per column: 3 CPU and 3 I/O
  // faults do not meet it.
  const std::string min_text = std::to_string(min_faults);
  for (size_t i = 0; i < cols.size(); ++i) {
    const std::string sum = "SUM(" + std::string(prefix) + std::string(cols[i]) + ")";
    if (i > 0) {
      having += " OR ";
      order += " + ";
    }
    having += sum + " >= " + min_text;
    order += sum;
  }
}

// Computes end minus interval and clamps instead of overflowing. A positive interval can only run
// below the smallest value, a negative one only above the largest, so the sign picks the bound.
int64_t window_start(int64_t window_end, int64_t interval) {
  int64_t from = 0;
  if (__builtin_sub_overflow(window_end, interval, &from)) {
    from = interval > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return from;
}

// PostgreSQL reports unquoted aliases in lower case: every row gets the
// select list's spelling back, by position, so readers look up exact names
// on every backend.
void name_columns(std::vector<TextRow>& rows, const std::string_view* names, size_t count) {
  for (TextRow& row : rows) {
    // Names go by position, so the select list and the name array must change together; a column
    // inserted into one alone shifts the names after it. The shorter of the two lengths ends the
    // loop.
    for (size_t i = 0; i < row.size() && i < count; ++i) row[i].first.assign(names[i]);
  }
}

const std::string* column(const TextRow& row, std::string_view name) {
  for (const auto& [key, value] : row)
    if (key == name) return &value;
  return nullptr;
}

std::optional<int64_t> int_column(const TextRow& row, std::string_view name) {
  const std::string* v = column(row, name);
  if (v == nullptr) return std::nullopt;
  auto n = parse_i64(*v);
  if (!n.ok()) return std::nullopt;
  return n.value();
}

enum class Scale { Cpu, Memory, Io };

// A limit or average in the mails' units. A memory value whose KB form
// would not fit 64 bits is left unscaled rather than wrapped.
std::optional<int64_t> scaled(int64_t v, Scale s) {
  switch (s) {
    case Scale::Cpu:
      // Integer division drops the fraction: 250 gives 2, and 99 gives 0.
      return v / 100;
    case Scale::Io:
      return v / 1024;
    case Scale::Memory: {
      int64_t out = 0;
      // 256 gives 1024. The largest value that still fits is 2305843009213693951; above it the
      // callers keep the unscaled number.
      if (__builtin_mul_overflow(v, int64_t{4}, &out)) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

std::optional<Scale> account_scale(std::string_view name) {
  if (name == "lCPU" || name == "aCPU") return Scale::Cpu;
  if (name == "lVMem" || name == "aVMem" || name == "lPMem" || name == "aPMem") return Scale::Memory;
  if (name == "lIO" || name == "aIO") return Scale::Io;
  return std::nullopt;
}

std::optional<int64_t> positive_count(const TextRow& row, std::string_view name) {
  auto n = int_column(row, name);
  if (n && *n > 0) return n;
  return std::nullopt;
}

// Unreadable input gives 0, but a memory limit too large to scale gives its raw value, since
// value_or falls back to the number read.
int64_t limit_value(const TextRow& row, std::string_view name, std::optional<Scale> s) {
  auto n = int_column(row, name);
  if (!n) return 0;
  if (!s) return *n;
  return scaled(*n, *s).value_or(*n);
}

}  // namespace

std::optional<std::string> account_faults_sql(const SqlDialect& dialect, int64_t from, int64_t to,
                                              int64_t min_faults, const FaultKindSwitches& kinds,
                                              const std::vector<int64_t>& ids) {
  const auto cols = fault_columns(kinds);
  // Without a column the HAVING and ORDER BY brackets would be empty, which is not valid SQL.
  if (cols.empty()) return std::nullopt;
  std::string having, order;
  having_and_order(cols, "", min_faults, having, order);
  std::string id_filter;
  // An id list replaces the "id > 0" condition rather than adding to it: ids 5 and 7 give "AND id
  // IN (5,7)".
  if (ids.empty()) {
    id_filter = "AND id > 0";
  } else {
    id_filter = "AND id IN (";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) id_filter += ',';
      id_filter += std::to_string(ids[i]);
    }
    id_filter += ')';
  }
  const std::string integer(dialect.integer_cast_type());
  uint32_t param = 1;
  std::string sql =
      "SELECT id, SUM(cpu_fault) as CPUf, SUM(mem_fault) as VMemF, SUM(memphy_fault) as PMemF, "
      "SUM(mep_fault) as EPf, SUM(nproc_fault) as NprocF, SUM(io_fault) as IOf, SUM(iops_fault) as IOPSf, "
      "MAX(cpu_limit) as lCPU, MAX(mem_limit) as lVMem, MAX(lmemphy) as lPMem, MAX(mep_limit) as lEP, "
      "MAX(lnproc) as lNproc, MAX(io_limit) as lIO, MAX(liops) as lIOPS, ";
  // The averages are cast because AVG can yield a fraction, and text such as "12.5" would not
  // parse as an integer and so would miss its scaling.
  sql += "CAST(AVG(cpu) AS " + integer + ") as aCPU, CAST(AVG(mem) AS " + integer + ") as aVMem, ";
  sql += "CAST(AVG(memphy) AS " + integer + ") as aPMem, CAST(AVG(mep) AS " + integer + ") as aEP, ";
  sql += "CAST(AVG(nproc) AS " + integer + ") as aNproc, CAST(AVG(io) AS " + integer + ") as aIO, ";
  sql += "CAST(AVG(iops) AS " + integer + ") as aIOPS FROM tessorim2_history WHERE server_id = ";
  sql += dialect.placeholder(param);
  sql += " AND created >= " + std::to_string(from) + " AND created < " + std::to_string(to) + " " + id_filter;
  sql += " GROUP BY id HAVING (" + having + ")\n         ORDER BY (" + order + ") DESC LIMIT " +
         std::to_string(kAccountRowCap);
  return sql;
}

std::optional<std::string> domain_faults_sql(const SqlDialect& dialect, int64_t from, int64_t to,
                                             int64_t min_faults, const FaultKindSwitches& kinds) {
  const auto cols = fault_columns(kinds);
  if (cols.empty()) return std::nullopt;
  std::string having, order;
  having_and_order(cols, "h.", min_faults, having, order);
  uint32_t param = 1;
  // The left join keeps history rows whose domain has no catalogue entry. NULLIF turns an empty
  // name into NULL so that COALESCE moves on to the document root. The "h." prefix is needed
  // because both tables have server_id, owner_uid and domain_id.
  std::string sql =
      "SELECT h.owner_uid as owner_uid, h.domain_id as domain_id, "
      "COALESCE(NULLIF(d.domain_name, ''), d.docroot) as domain, SUM(h.cpu_fault) as CPUf, "
      "SUM(h.mem_fault) as VMemF, SUM(h.memphy_fault) as PMemF, SUM(h.mep_fault) as EPf, "
      "SUM(h.nproc_fault) as NprocF, SUM(h.io_fault) as IOf, SUM(h.iops_fault) as IOPSf, "
      "MAX(h.cpu_limit) as lCPU, MAX(h.mem_limit) as lVMem, MAX(h.lmemphy) as lPMem, MAX(h.mep_limit) as lEP, "
      "MAX(h.lnproc) as lNproc, MAX(h.io_limit) as lIO, MAX(h.liops) as lIOPS "
      "FROM tessorim2_history_domain h LEFT JOIN tessorim2_domain d ON d.server_id = h.server_id "
      "AND d.owner_uid = h.owner_uid AND d.domain_id = h.domain_id WHERE h.server_id = ";
  sql += dialect.placeholder(param);
  sql += " AND h.created >= " + std::to_string(from) + " AND h.created < " + std::to_string(to);
  sql +=
      " GROUP BY h.owner_uid, h.domain_id, domain HAVING (" + having + ") ORDER BY h.owner_uid, (" + order + ") DESC";
  return sql;
}

// Must run once per row: a second pass would scale the values again, turning a CPU limit of 10000
// into 100 and then into 1.
void scale_account_fault_row(AccountFaultRow& row) {
  for (auto& [name, value] : row) {
    auto s = account_scale(name);
    if (!s) continue;
    auto n = parse_i64(value);
    if (!n.ok()) continue;
    if (auto v = scaled(n.value(), *s)) value = std::to_string(*v);
  }
}

std::optional<DomainFaultRow> decode_domain_fault_row(const TextRow& row) {
  DomainFaultRow out;
  auto owner = int_column(row, "owner_uid");
  if (!owner) return std::nullopt;
  out.owner_uid = *owner;
  const std::string* domain = column(row, "domain");
  if (domain == nullptr) return std::nullopt;
  out.domain = std::string(trim_unicode(*domain));
  // Tested after trimming, so a name of nothing but blanks drops the row too.
  if (out.domain.empty()) return std::nullopt;
  out.faults.cpu = positive_count(row, "CPUf");
  out.faults.vmem = positive_count(row, "VMemF");
  out.faults.pmem = positive_count(row, "PMemF");
  out.faults.ep = positive_count(row, "EPf");
  out.faults.nproc = positive_count(row, "NprocF");
  out.faults.io = positive_count(row, "IOf");
  out.faults.iops = positive_count(row, "IOPSf");
  out.limits.cpu = limit_value(row, "lCPU", Scale::Cpu);
  out.limits.vmem = limit_value(row, "lVMem", Scale::Memory);
  out.limits.pmem = limit_value(row, "lPMem", Scale::Memory);
  out.limits.ep = limit_value(row, "lEP", std::nullopt);
  out.limits.nproc = limit_value(row, "lNproc", std::nullopt);
  out.limits.io = limit_value(row, "lIO", Scale::Io);
  out.limits.iops = limit_value(row, "lIOPS", std::nullopt);
  return out;
}

Result<std::vector<AccountFaultRow>> query_account_faults(const DbPool& pool, const std::string& server_id,
                                                          int64_t interval, int64_t window_end, int64_t min_faults,
                                                          const FaultKindSwitches& kinds,
                                                          const std::vector<int64_t>& ids) {
  auto sql =
      account_faults_sql(pool.dialect(), window_start(window_end, interval), window_end, min_faults, kinds, ids);
  if (!sql) return std::vector<AccountFaultRow>{};
  auto rows = fetch_rows(pool, *sql, {SqlValue::Text(server_id)});
  if (!rows.ok()) return std::move(rows).error();
  // PostgreSQL returns lCPU as lcpu, which account_scale would not recognise, so the names are
  // restored before the scaling loop.
  name_columns(rows.value(), kAccountFaultColumns.data(), kAccountFaultColumns.size());
  for (AccountFaultRow& row : rows.value()) scale_account_fault_row(row);
  return std::move(rows).value();
}

Result<DomainFaultMap> query_domain_faults(const DbPool& pool, const std::string& server_id, int64_t interval,
                                           int64_t window_end, int64_t min_faults, const FaultKindSwitches& kinds) {
  auto sql = domain_faults_sql(pool.dialect(), window_start(window_end, interval), window_end, min_faults, kinds);
  if (!sql) return DomainFaultMap{};
  auto rows = fetch_rows(pool, *sql, {SqlValue::Text(server_id)});
  if (!rows.ok()) return std::move(rows).error();
  name_columns(rows.value(), kDomainFaultColumns.data(), kDomainFaultColumns.size());
  DomainFaultMap out;
  for (const TextRow& row : rows.value()) {
    // std::move is just a cast here; the owner is read as the map key before push_back takes the
    // row. An owner whose rows are all dropped gets no map entry.
    if (auto decoded = decode_domain_fault_row(row)) out[decoded->owner_uid].push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace tessorim
