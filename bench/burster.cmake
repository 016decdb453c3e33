# One burster tick over 10,000 containers against nlohmann-json parsing
# their normal-limits file; the stand-in container library answers.
tessorim_add_bench(burster_bench SOURCES burster_bench.cpp LIBS tessorim_plugins)
target_compile_definitions(burster_bench PRIVATE ZEL_BENCH_LIBDIR="${TESSORIM_TESTING_DIR}")
add_dependencies(burster_bench zel_stub)
