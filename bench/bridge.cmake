# One external plugin's round trip of the cycle record at 10,000 containers.
tessorim_add_bench(bridge_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp LIBS tessorim_plugins)
add_dependencies(bridge_bench bridge_standins)
