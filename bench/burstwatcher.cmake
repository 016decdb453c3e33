tessorim_add_bench(burstwatcher_bench SOURCES burstwatcher_bench.cpp
  LIBS tessorim_burstwatcher nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
add_dependencies(burstwatcher_bench zel_stub)
