# history_show on SQLite (a day of 2,000 containers as a summary, 30 days
# of one container as a series) against the sqlite3 shell.
tessorim_add_bench(history_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_bench.cpp
  LIBS tessorim_cli)
