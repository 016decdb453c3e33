# The database engine: pool, client adapters, statements, rows, dialect.
target_sources(tessorim_db PRIVATE
  engine/connection_pool.cpp
  engine/db_pool.cpp
  engine/dialect.cpp
  engine/mysql_connection.cpp
  engine/pg_connection.cpp
  engine/peer_liveness.cpp
  engine/pg_copy.cpp
  engine/row_decode.cpp
  engine/sqlite_connection.cpp
  engine/statements.cpp
)
