tessorim_add_bench(snapshots_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshots_bench.cpp
  LIBS tessorim_plugins)
