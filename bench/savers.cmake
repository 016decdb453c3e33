# Saving one aggregation period of 10,000 containers into SQLite, against
# the sqlite3 shell inserting the same rows in one transaction; and, on a
# PostgreSQL server, the period's routes with one host and twenty at once.
tessorim_add_bench(savers_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/savers_bench.cpp
  LIBS tessorim_plugins)
