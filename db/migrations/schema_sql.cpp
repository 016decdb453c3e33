#include "db/migrations/schema_sql.hpp"

#include "db/migrations/table_names.hpp"

namespace tessorim::schema {

namespace {

// The 21 usage columns; the hourly tables keep cpu, io, mem and memphy
// as floats.
std::string usage_columns(DbKind kind, bool hourly) {
  std::string f(float_word(kind));
  auto t = [&](bool is_float_usage) { return hourly && is_float_usage ? f : std::string("INTEGER"); };
  return "cpu " + t(true) + ", cpu_limit INTEGER, cpu_fault INTEGER, mep INTEGER, mep_limit INTEGER, mep_fault INTEGER, "
         "io " + t(true) + ", io_limit INTEGER, io_fault INTEGER, mem " + t(true) +
         ", mem_limit INTEGER, mem_fault INTEGER, lmemphy INTEGER, memphy " + t(true) +
         ", memphy_fault INTEGER, lnproc INTEGER, nproc INTEGER, nproc_fault INTEGER, liops INTEGER, iops INTEGER, "
         "iops_fault INTEGER";
}

std::string body(DbKind kind, std::string_view table) {
  std::string f(float_word(kind));
  if (table == kHistory)
    return "id INTEGER NOT NULL, created INTEGER NOT NULL, server_id VARCHAR(255) NOT NULL, " +
           usage_columns(kind, false) + ", PRIMARY KEY (id, created, server_id)";
  if (table == kHistoryX60)
    return "id INTEGER NOT NULL, created INTEGER NOT NULL, server_id VARCHAR(255) NOT NULL, time INTEGER, " +
           usage_columns(kind, true) + ", PRIMARY KEY (id, created, server_id)";
  if (table == kHistoryVex)
    return "ts INTEGER NOT NULL, uid INTEGER NOT NULL, server_id VARCHAR(255) NOT NULL, sum_cpu " + f +
           ", sum_write " + f + ", sum_read " + f +
           ", limit_cpu_on_period_end INTEGER, limit_read_on_period_end INTEGER, limit_write_on_period_end INTEGER, "
           "cause_of_restrict INTEGER, PRIMARY KEY (ts, uid, server_id)";
  if (table == kIncident)
    return "uid INTEGER NOT NULL, server_id VARCHAR(255) NOT NULL, incident_start_time INTEGER NOT NULL, "
           "incident_end_time INTEGER, dump_time INTEGER, snapshot_count INTEGER, "
           "PRIMARY KEY (uid, server_id, incident_start_time)";
  if (table == kServers) return "server_id VARCHAR(255) NOT NULL, zel_version INTEGER, PRIMARY KEY (server_id)";
  if (table == kUser)
    return "uid INTEGER NOT NULL, server_id VARCHAR(255) NOT NULL, user_name VARCHAR(32) NOT NULL, "
           "PRIMARY KEY (uid, server_id, user_name)";
  if (table == kBurstingEvents)
    return "server_id VARCHAR(255) NOT NULL, zel_id BIGINT NOT NULL, timestamp INTEGER NOT NULL, "
           "event_type SMALLINT NOT NULL, PRIMARY KEY (server_id, zel_id, timestamp)";
  if (table == kHistoryDomain)
    return "owner_uid INTEGER NOT NULL, domain_id INTEGER NOT NULL, created INTEGER NOT NULL, "
           "server_id VARCHAR(255) NOT NULL, " +
           usage_columns(kind, false) + ", PRIMARY KEY (owner_uid, domain_id, created, server_id)";
  if (table == kHistoryDomainX60)
    return "owner_uid INTEGER NOT NULL, domain_id INTEGER NOT NULL, created INTEGER NOT NULL, "
           "server_id VARCHAR(255) NOT NULL, time INTEGER, " +
           usage_columns(kind, true) + ", PRIMARY KEY (owner_uid, domain_id, created, server_id)";
  if (table == kDomain)
    return "server_id VARCHAR(255) NOT NULL, owner_uid INTEGER NOT NULL, domain_id INTEGER NOT NULL, "
           "domain_name VARCHAR(253), docroot VARCHAR(4096), first_seen INTEGER, last_seen INTEGER, "
           "PRIMARY KEY (server_id, owner_uid, domain_id)";
  return "";
}

}  // namespace

std::string_view float_word(DbKind kind) { return kind == DbKind::Postgresql ? "DOUBLE PRECISION" : "FLOAT"; }

std::string_view table_suffix(DbKind kind) {
  return kind == DbKind::Mysql ? " ENGINE=InnoDB DEFAULT CHARSET=utf8" : "";
}

std::string create_table_sql(DbKind kind, std::string_view table) {
  std::string b = body(kind, table);
  if (b.empty()) return "";
  return "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (" + b + ")" + std::string(table_suffix(kind));
}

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

std::string create_index_sql(std::string_view table, const IndexDef& index) {
  return "CREATE INDEX " + std::string(index.name) + " ON " + std::string(table) + " (" + std::string(index.columns) +
         ")";
}

const std::vector<std::string_view>& all_tables() {
  static const std::vector<std::string_view> kTables = {kHistory,        kHistoryX60,    kHistoryVex, kIncident,
                                                        kServers,        kUser,          kBurstingEvents,
                                                        kHistoryDomain,  kHistoryDomainX60, kDomain};
  return kTables;
}

}  // namespace tessorim::schema
