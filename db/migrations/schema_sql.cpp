/*
 * Describes each table once as a list of entries and renders that list as CREATE TABLE text,
 * either on one line or in the printed layout, so the two forms cannot differ in their columns.
 * The backend changes just the float word and the suffix after the closing parenthesis. The full
 * script joins these statements with their indexes and the two version stamps. Everything here
 * builds text and touches no database.
 */
#include "db/migrations/schema_sql.hpp"

#include "db/migrations/table_names.hpp"

namespace tessorim::schema {

namespace {

// One line of a table statement: a column definition or the key clause.
// The type "F" stands for the backend's float word. `deep` entries are the
// per-domain history tables' usage lines, which the printed schema indents
// with twelve spaces instead of a tab.
struct Entry {
  std::string_view column;
  // Empty for the key clause, whose whole text stands in column.
  std::string_view type;
  bool deep = false;
};

// A placeholder that is not written out: entry_text swaps it for the backend's word, so the entry
// lists can be built without knowing the backend.
constexpr std::string_view kFloat = "F";

// The 21 usage columns shared by the four history tables; the hourly
// tables keep cpu, io, mem and memphy as floats.
std::vector<Entry> usage_block(bool hourly, bool deep) {
  std::string_view f = hourly ? kFloat : std::string_view("INTEGER");
  return {{"cpu", f, deep},           {"cpu_limit", "INTEGER", deep},  {"cpu_fault", "INTEGER", deep},
          {"mep", "INTEGER", deep},   {"mep_limit", "INTEGER", deep},  {"mep_fault", "INTEGER", deep},
          {"io", f, deep},            {"io_limit", "INTEGER", deep},   {"io_fault", "INTEGER", deep},
          {"mem", f, deep},           {"mem_limit", "INTEGER", deep},  {"mem_fault", "INTEGER", deep},
          {"lmemphy", "INTEGER", deep}, {"memphy", f, deep},           {"memphy_fault", "INTEGER", deep},
          {"lnproc", "INTEGER", deep}, {"nproc", "INTEGER", deep},     {"nproc_fault", "INTEGER", deep},
          {"liops", "INTEGER", deep}, {"iops", "INTEGER", deep},       {"iops_fault", "INTEGER", deep}};
}

// Builds head columns, then time for hourly tables, then the usage block, then the key, which
// SQLite accepts only after the column definitions. Plain history has 3 + 21 = 24 columns, its
// hourly table 3 + 1 + 21 = 25 and the per-domain history 4 + 21 = 25. These match the parameter
// counts in history_rows.hpp, so a column added here must be added to the inserts too.
std::vector<Entry> with_usage(std::vector<Entry> head, bool hourly, bool deep, Entry key) {
  if (hourly) head.push_back({"time", "INTEGER", deep});
  for (const Entry& e : usage_block(hourly, deep)) head.push_back(e);
  head.push_back(key);
  return head;
}

// The entries of each table of the schema, in statement order.
std::vector<Entry> table_entries(std::string_view table) {
  // Part of the primary key in each table that has it, so several servers can share one database.
  // At three bytes per character in MySQL's utf8 it needs up to 765 bytes, just under the 767 that
  // InnoDB's older row formats allow for a key column.
  const Entry server_id{"server_id", "VARCHAR(255) NOT NULL"};
  if (table == kHistory)
    return with_usage({{"id", "INTEGER NOT NULL"}, {"created", "INTEGER NOT NULL"}, server_id}, false, false,
                      {"PRIMARY KEY (id, created, server_id)", ""});
  if (table == kHistoryX60)
    return with_usage({{"id", "INTEGER NOT NULL"}, {"created", "INTEGER NOT NULL"}, server_id}, true, false,
                      {"PRIMARY KEY (id, created, server_id)", ""});
  if (table == kHistoryVex)
    return {{"ts", "INTEGER NOT NULL"},
            {"uid", "INTEGER NOT NULL"},
            server_id,
            {"sum_cpu", kFloat},
            {"sum_write", kFloat},
            {"sum_read", kFloat},
            {"limit_cpu_on_period_end", "INTEGER"},
            {"limit_read_on_period_end", "INTEGER"},
            {"limit_write_on_period_end", "INTEGER"},
            {"cause_of_restrict", "INTEGER"},
            {"PRIMARY KEY (ts, uid, server_id)", ""}};
  if (table == kIncident)
    return {{"uid", "INTEGER NOT NULL"},
            server_id,
            {"incident_start_time", "INTEGER NOT NULL"},
            {"incident_end_time", "INTEGER"},
            {"dump_time", "INTEGER"},
            {"snapshot_count", "INTEGER"},
            {"PRIMARY KEY (uid, server_id, incident_start_time)", ""}};
  if (table == kServers) return {server_id, {"zel_version", "INTEGER"}, {"PRIMARY KEY (server_id)", ""}};
  if (table == kUser)
    return {{"uid", "INTEGER NOT NULL"},
            server_id,
            {"user_name", "VARCHAR(32) NOT NULL"},
            {"PRIMARY KEY (uid, server_id, user_name)", ""}};
  if (table == kBurstingEvents)
    return {server_id,
            {"zel_id", "BIGINT NOT NULL"},
            {"timestamp", "INTEGER NOT NULL"},
            {"event_type", "SMALLINT NOT NULL"},
            {"PRIMARY KEY (server_id, zel_id, timestamp)", ""}};
  // One list serves both tables; the comparison passed below is the hourly flag, so the time
  // column and the floats appear in the x60 table alone. The usage lines are deep, but the key
  // entry is not and keeps its tab.
  if (table == kHistoryDomain || table == kHistoryDomainX60)
    return with_usage(
        {{"owner_uid", "INTEGER NOT NULL"}, {"domain_id", "INTEGER NOT NULL"}, {"created", "INTEGER NOT NULL"}, server_id},
        table == kHistoryDomainX60, true, {"PRIMARY KEY (owner_uid, domain_id, created, server_id)", ""});
  if (table == kDomain)
    return {server_id,
            {"owner_uid", "INTEGER NOT NULL"},
            {"domain_id", "INTEGER NOT NULL"},
            {"domain_name", "VARCHAR(253)"},
            {"docroot", "VARCHAR(4096)"},
            {"first_seen", "INTEGER"},
            {"last_seen", "INTEGER"},
            {"PRIMARY KEY (server_id, owner_uid, domain_id)", ""}};
  if (table == kAlembicVersion || table == kSchemaVersion) return {{"version_num", "VARCHAR(32) NOT NULL"}};
  return {};
}

// On PostgreSQL {"cpu", "F"} becomes "cpu DOUBLE PRECISION", elsewhere "cpu FLOAT". A key clause
// has no type and comes out unchanged, without a trailing space.
std::string entry_text(DbKind kind, const Entry& e) {
  std::string out(e.column);
  if (!e.type.empty()) {
    out += ' ';
    out += e.type == kFloat ? float_word(kind) : e.type;
  }
  return out;
}

// The table statement in the one-line form (printed == false) or in the
// printed layout: one entry per line, tab-indented (twelve spaces for the
// per-domain usage lines), the closing parenthesis on a line of its own.
std::string table_statement(DbKind kind, std::string_view table, bool printed) {
  std::vector<Entry> entries = table_entries(table);
  // An unknown table has no entries and gives an empty string, so a caller can tell it from a real
  // statement.
  if (entries.empty()) return "";
  std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (printed) sql += entries[i].deep ? "\n            " : "\n\t";
    sql += entry_text(kind, entries[i]);
    // The last entry gets no comma, which SQL would reject before the parenthesis. The printed
    // form needs no space after the comma because the next entry starts on a new line.
    if (i + 1 < entries.size()) sql += printed ? "," : ", ";
  }
  sql += printed ? "\n)" : ")";
  // No semicolon is added here; schema_sql appends one when it joins the statements.
  sql += table_suffix(kind);
  return sql;
}

}  // namespace

std::string_view float_word(DbKind kind) { return kind == DbKind::Postgresql ? "DOUBLE PRECISION" : "FLOAT"; }

// The leading space belongs to the value, as it is joined straight to the closing parenthesis.
// create_alembic_table in the runner spells out the same MySQL text, so a change here has to be
// made there as well.
std::string_view table_suffix(DbKind kind) {
  return kind == DbKind::Mysql ? " ENGINE=InnoDB DEFAULT CHARSET=utf8" : "";
}

std::string create_table_sql(DbKind kind, std::string_view table) { return table_statement(kind, table, false); }

// Lists single-column indexes only; the composite ones are made by the runner's
// ensure_composite_indexes and do not appear in the printed schema. An owner index named in the
// runner's style should not be added for the per-domain tables, because the runner drops it. A
// table without an entry here gets an empty list.
std::vector<IndexDef> table_indexes(std::string_view table) {
  if (table == kHistory) return {{kIxHistoryCreated, "created"}};
  if (table == kHistoryX60) return {{kIxHistoryX60Created, "created"}};
  if (table == kHistoryVex) return {{kIxHistoryVexTs, "ts"}};
  if (table == kIncident)
    return {{kIxIncidentUid, "uid"},
            {kIxIncidentServerId, "server_id"},
            {kIxIncidentStartTime, "incident_start_time"},
            {kIxIncidentEndTime, "incident_end_time"}};
  if (table == kUser) return {{kIxUserUid, "uid"}, {kIxUserServerId, "server_id"}};
  if (table == kBurstingEvents) return {{kIxBurstingEventsTimestamp, "timestamp"}};
  if (table == kHistoryDomain) return {{kIxHistoryDomainCreated, "created"}};
  if (table == kHistoryDomainX60) return {{kIxHistoryDomainX60Created, "created"}};
  if (table == kDomain) return {{kIxDomainLastSeen, "last_seen"}};
  return {};
}

// Fails when the index already exists, so it suits a new table or a caller that has probed first.
std::string create_index_sql(std::string_view table, const IndexDef& index) {
  return "CREATE INDEX " + std::string(index.name) + " ON " + std::string(table) + " (" + std::string(index.columns) +
         ")";
}

// The version tables are left out because they need a row as well as a table; schema_sql adds them
// itself. A new table must be entered here and in table_entries: with this list alone, the script
// would get an empty statement, a bare semicolon. The static vector keeps the returned reference
// valid between calls.
const std::vector<std::string_view>& all_tables() {
  static const std::vector<std::string_view> kTables = {kHistory,        kHistoryX60,    kHistoryVex, kIncident,
                                                        kServers,        kUser,          kBurstingEvents,
                                                        kHistoryDomain,  kHistoryDomainX60, kDomain};
  return kTables;
}

std::string schema_sql(DbKind kind) {
  std::vector<std::string> statements;
  for (auto table : all_tables()) {
    // The table comes before its indexes, since CREATE INDEX needs it to exist.
    statements.push_back(table_statement(kind, table, true));
    for (const auto& ix : table_indexes(table)) statements.push_back(create_index_sql(table, ix));
  }
  // The same pair that write_schema_version stores for the head, so the runner finds a database
  // built from this script at the head and applies no revision.
  const std::pair<std::string_view, std::string_view> stamps[] = {{kAlembicVersion, kLegacyHeadRevision},
                                                                   {kSchemaVersion, kSchemaHeadRevision}};
  for (const auto& [table, revision] : stamps) {
    statements.push_back(table_statement(kind, table, true));
    statements.push_back("INSERT INTO " + std::string(table) + " (version_num) VALUES ('" + std::string(revision) +
                         "')");
  }
  std::string text;
  for (size_t i = 0; i < statements.size(); ++i) {
    // The separator goes before each statement but the first, so A and B give "A;", an empty line
    // and "B;", with no line break at the end.
    if (i > 0) text += "\n\n";
    text += statements[i];
    text += ';';
  }
  return text;
}

}  // namespace tessorim::schema
