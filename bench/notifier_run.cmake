# One notifier run with 1,000 faulting customers against smtplib and a
# shell loop asking the same helper questions.
tessorim_add_bench(notifier_run_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifier_run_bench.cpp LIBS tessorim_plugins)
target_compile_definitions(notifier_run_bench PRIVATE
  TESSORIM_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TESSORIM_BENCH_BUILD_DIR="${CMAKE_BINARY_DIR}")
