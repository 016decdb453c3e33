// The fixed table and index names of the statistics schema, shared by
// every program that reads or writes it.
#pragma once

#include <string_view>

namespace tessorim::schema {

// Holds the table, index and column names as compile-time string views, so that probes, DDL and
// queries spell them alike. Callers paste them straight into SQL text, because an identifier
// cannot be bound as a parameter, and wrap them in std::string before joining them with +. The
// names must match those in databases already in use: after a change here a probe would look for a
// table that is not there, and a migration would create an empty one beside the old data.
inline constexpr std::string_view kHistory = "tessorim2_history";
inline constexpr std::string_view kHistoryX60 = "tessorim2_history_x60";
// The table has this name both before and after revision 15fed017ca0b, so its existence alone says
// nothing about its shape; that step looks for a username column to tell the two apart.
inline constexpr std::string_view kHistoryVex = "tessorim2_history_vex";
inline constexpr std::string_view kIncident = "tessorim2_incident";
inline constexpr std::string_view kServers = "tessorim2_servers";
inline constexpr std::string_view kUser = "tessorim2_user";
inline constexpr std::string_view kBurstingEvents = "tessorim2_bursting_events";
inline constexpr std::string_view kHistoryDomain = "tessorim2_history_domain";
inline constexpr std::string_view kHistoryDomainX60 = "tessorim2_history_domain_x60";
inline constexpr std::string_view kDomain = "tessorim2_domain";
// Legacy table dropped by revision 54d3ae3043dd.
inline constexpr std::string_view kSnapshot = "tessorim2_snapshot";

// The version tables.
inline constexpr std::string_view kAlembicVersion = "alembic_version";
inline constexpr std::string_view kSchemaVersion = "tessorim3_schema_version";

// Indexes created with their tables.
inline constexpr std::string_view kIxHistoryCreated = "ix_tessorim2_history_created";
inline constexpr std::string_view kIxHistoryX60Created = "ix_tessorim2_history_x60_created";
// Must differ from the index names of the old table that revision 15fed017ca0b sets aside:
// renaming a table leaves its indexes' names alone, and SQLite and PostgreSQL do not allow two
// indexes of one name in a schema.
inline constexpr std::string_view kIxHistoryVexTs = "ix_tessorim2_history_vex_ts_2";
inline constexpr std::string_view kIxIncidentUid = "ix_tessorim2_incident_uid";
inline constexpr std::string_view kIxIncidentServerId = "ix_tessorim2_incident_server_id";
inline constexpr std::string_view kIxIncidentStartTime = "ix_tessorim2_incident_incident_start_time";
inline constexpr std::string_view kIxIncidentEndTime = "ix_tessorim2_incident_incident_end_time";
inline constexpr std::string_view kIxUserUid = "ix_tessorim2_user_uid";
inline constexpr std::string_view kIxUserServerId = "ix_tessorim2_user_server_id";
inline constexpr std::string_view kIxBurstingEventsTimestamp = "ix_tessorim2_bursting_events_timestamp";
inline constexpr std::string_view kIxHistoryDomainCreated = "ix_tessorim2_history_domain_created";
inline constexpr std::string_view kIxHistoryDomainX60Created = "ix_tessorim2_history_domain_x60_created";
inline constexpr std::string_view kIxDomainLastSeen = "ix_tessorim2_domain_last_seen";

// Composite indexes ensured by the migration runner.
inline constexpr std::string_view kIxHistoryServerCreated = "ix_tessorim2_history_server_created";
inline constexpr std::string_view kIxHistoryX60ServerCreated = "ix_tessorim2_history_x60_server_created";
inline constexpr std::string_view kIxHistoryVexServerTs = "ix_tessorim2_history_vex_server_ts";
inline constexpr std::string_view kIxIncidentServerStart = "ix_tessorim2_incident_server_start";

// The 21 usage columns in table order.
inline constexpr std::string_view kUsageColumns =
    "cpu, cpu_limit, cpu_fault, mep, mep_limit, mep_fault, io, io_limit, io_fault, mem, mem_limit, mem_fault, "
    "lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, liops, iops, iops_fault";

}  // namespace tessorim::schema
