# kolvarenix-statistics' default report over a day of 2,000 accounts
# against the sqlite3 shell running its history statement.
tessorim_add_bench(statistics_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/statistics_bench.cpp
  LIBS tessorim_cli)
add_dependencies(statistics_bench kolvarenix-statistics)
