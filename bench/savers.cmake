# Saving one aggregation period of 10,000 containers into SQLite, against
# the sqlite3 shell inserting the same rows in one transaction.
tessorim_add_bench(savers_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/savers_bench.cpp
  LIBS tessorim_plugins)
