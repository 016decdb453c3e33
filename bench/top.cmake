# The top viewer reading and printing a 10,000-account top file, against
# jq -S . on the same file.
tessorim_add_bench(top_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/top_bench.cpp
  LIBS tessorim_cli tessorim_plugins)
# The program itself: kolvarenix-top --json --max 25 on the same file, as
# root on a simulated root, against jq picking the top 25 by cpu.
add_dependencies(top_bench kolvarenix-top)
