# zelchart and kolvarenix-statistics as whole programs on large SQLite
# histories, against the sqlite3 shell and a one-account database, with
# each program's peak memory.
tessorim_add_bench(read_path_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/read_path_bench.cpp
  LIBS tessorim_cli)
add_dependencies(read_path_bench zelchart kolvarenix-statistics)
