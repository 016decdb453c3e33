# The statistics schema: table probes, creation of missing tables, the
# migration chain with one module per revision, and its lock.
target_sources(tessorim_db PRIVATE
  migrations/create_tables.cpp
  migrations/history_rows.cpp
  migrations/migration_lock.cpp
  migrations/probes.cpp
  migrations/runner.cpp
  migrations/schema_sql.cpp
  migrations/versions/m_15fed017ca0b_add_uid_column.cpp
  migrations/versions/m_48efb1674139_init.cpp
  migrations/versions/m_54d3ae3043dd_snapshot_changes.cpp
  migrations/versions/m_a1c7e4f92b30_add_domain_tables.cpp
)
