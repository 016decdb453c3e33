# One tick of the collection road: container collector, usage analyzer and
# both usage aggregators.
tessorim_add_bench(collectors_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/collectors_bench.cpp
  LIBS tessorim_plugins)
target_include_directories(collectors_bench PRIVATE ${CMAKE_SOURCE_DIR})
