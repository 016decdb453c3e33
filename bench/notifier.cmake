# The administrator's fault query over SQLite history against the sqlite3
# shell running the same statement on the same file.
tessorim_add_bench(notifier_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifier_bench.cpp
  LIBS tessorim_plugins)
