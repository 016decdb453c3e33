#include "db/engine/dialect.hpp"

#include <algorithm>
#include <cctype>

#include "core/texts/numbers.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

template <typename Row>
void push_usage(std::vector<SqlValue>& p, const Row& r) {
  for (int64_t v : {r.cpu, r.cpu_limit, r.cpu_fault, r.mep, r.mep_limit, r.mep_fault, r.io, r.io_limit, r.io_fault,
                    r.mem, r.mem_limit, r.mem_fault, r.lmemphy, r.memphy, r.memphy_fault, r.lnproc, r.nproc,
                    r.nproc_fault, r.liops, r.iops, r.iops_fault})
    p.push_back(SqlValue::Int(v));
}

std::string history_columns() { return "id, created, server_id, " + std::string(schema::kUsageColumns); }
std::string domain_history_columns() {
  return "owner_uid, domain_id, created, server_id, " + std::string(schema::kUsageColumns);
}

// The VALUES groups of history rows `width` columns wide, with their
// parameters appended to `params`: each row's leading columns by
// `push_key`, then its usage columns.
template <typename Row, typename PushKey>
std::string usage_values(DbKind kind, const std::vector<Row>& rows, size_t width, std::vector<SqlValue>& params,
                         PushKey push_key) {
  std::string values;
  params.reserve(rows.size() * width);
  values.reserve(rows.size() * (kind == DbKind::Postgresql ? width * 6 : width * 3));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) values += ", ";
    values += row_placeholders(kind, width, i);
    const auto& r = rows[i];
    push_key(params, r);
    push_usage(params, r);
  }
  return values;
}

std::string history_values(DbKind kind, const std::vector<HistoryInsertRow>& rows, std::vector<SqlValue>& params) {
  return usage_values(kind, rows, 24, params, [](std::vector<SqlValue>& p, const HistoryInsertRow& r) {
    p.push_back(SqlValue::Int(r.id));
    p.push_back(SqlValue::Int(r.created));
    p.push_back(SqlValue::Text(r.server_id));
  });
}

std::string domain_values(DbKind kind, const std::vector<DomainHistoryInsertRow>& rows, std::vector<SqlValue>& params) {
  return usage_values(kind, rows, 25, params, [](std::vector<SqlValue>& p, const DomainHistoryInsertRow& r) {
    p.push_back(SqlValue::Int(r.owner_uid));
    p.push_back(SqlValue::Int(r.domain_id));
    p.push_back(SqlValue::Int(r.created));
    p.push_back(SqlValue::Text(r.server_id));
  });
}

}  // namespace

std::string_view integer_cast_type(DbKind kind) { return kind == DbKind::Mysql ? "SIGNED" : "INTEGER"; }

std::string next_placeholder(DbKind kind, uint32_t& number) {
  uint32_t n = number++;
  if (kind == DbKind::Postgresql) return "$" + std::to_string(n);
  return "?";
}

std::string row_placeholders(DbKind kind, size_t width, size_t index) {
  std::string out = "(";
  for (size_t k = 0; k < width; ++k) {
    if (k > 0) out += ", ";
    if (kind == DbKind::Postgresql) {
      out += '$';
      out += std::to_string(index * width + k + 1);
    } else {
      out += '?';
    }
  }
  out += ')';
  return out;
}

Result<std::string> apply_row_limit(std::string_view sql, uint64_t cap) {
  std::string_view t = trim(sql);
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  std::string up = upper(t);
  size_t pos = up.rfind(" LIMIT ");
  if (pos == std::string::npos) return std::string(t) + " LIMIT " + std::to_string(cap);
  std::string_view before = t.substr(0, pos);
  std::string_view after = t.substr(pos + 7);
  std::string up_after = upper(after);
  size_t off = up_after.find(" OFFSET ");
  std::string_view number = trim(off == std::string::npos ? after : after.substr(0, off));
  std::string_view tail = off == std::string::npos ? std::string_view() : after.substr(off);
  auto n = parse_u64(number);
  if (!n.ok())
    return CoreError::database("cannot cap the rows of a statement whose LIMIT is not a plain number: " +
                               std::string(number));
  return std::string(before) + " LIMIT " + std::to_string(std::min(n.value(), cap)) + std::string(tail);
}

void push_x60_params(std::vector<SqlValue>& p, const X60InsertRow& r) {
  p.reserve(p.size() + 25);
  p.push_back(SqlValue::Int(r.id));
  p.push_back(SqlValue::Int(r.created));
  p.push_back(SqlValue::Text(r.server_id));
  push_x60_measures(p, r);
}

void push_x60_measures(std::vector<SqlValue>& p, const X60InsertRow& r) {
  p.push_back(SqlValue::Int(r.time));
  p.push_back(SqlValue::Float(r.cpu));
  for (int64_t v : {r.cpu_limit, r.cpu_fault, r.mep, r.mep_limit, r.mep_fault}) p.push_back(SqlValue::Int(v));
  p.push_back(SqlValue::Float(r.io));
  for (int64_t v : {r.io_limit, r.io_fault}) p.push_back(SqlValue::Int(v));
  p.push_back(SqlValue::Float(r.mem));
  for (int64_t v : {r.mem_limit, r.mem_fault, r.lmemphy}) p.push_back(SqlValue::Int(v));
  p.push_back(SqlValue::Float(r.memphy));
  for (int64_t v : {r.memphy_fault, r.lnproc, r.nproc, r.nproc_fault, r.liops, r.iops, r.iops_fault})
    p.push_back(SqlValue::Int(v));
}

BoundQuery build_history_insert(DbKind kind, const std::vector<HistoryInsertRow>& rows) {
  BoundQuery q;
  std::string values = history_values(kind, rows, q.params);
  q.sql = "INSERT INTO " + std::string(schema::kHistory) + " (" + history_columns() + ") VALUES " + values;
  return q;
}

BoundQuery build_domain_history_insert(DbKind kind, const std::vector<DomainHistoryInsertRow>& rows) {
  BoundQuery q;
  std::string values = domain_values(kind, rows, q.params);
  q.sql = "INSERT INTO " + std::string(schema::kHistoryDomain) + " (" + domain_history_columns() + ") VALUES " + values;
  return q;
}

std::string insert_ignoring_duplicates(DbKind kind, std::string_view table, std::string_view columns,
                                       std::string_view values) {
  std::string body = std::string(table) + " (" + std::string(columns) + ") VALUES " + std::string(values);
  switch (kind) {
    case DbKind::Sqlite: return "INSERT OR IGNORE INTO " + body;
    case DbKind::Postgresql: return "INSERT INTO " + body + " ON CONFLICT DO NOTHING";
    case DbKind::Mysql: break;
  }
  std::string first(trim(columns.substr(0, columns.find(','))));
  return "INSERT INTO " + body + " ON DUPLICATE KEY UPDATE " + first + " = " + first;
}

BoundQuery build_history_insert_ignoring_duplicates(DbKind kind, const std::vector<HistoryInsertRow>& rows) {
  BoundQuery q;
  std::string values = history_values(kind, rows, q.params);
  q.sql = insert_ignoring_duplicates(kind, schema::kHistory, history_columns(), values);
  return q;
}

BoundQuery build_domain_history_insert_ignoring_duplicates(DbKind kind,
                                                           const std::vector<DomainHistoryInsertRow>& rows) {
  BoundQuery q;
  std::string values = domain_values(kind, rows, q.params);
  q.sql = insert_ignoring_duplicates(kind, schema::kHistoryDomain, domain_history_columns(), values);
  return q;
}

}  // namespace tessorim
