# The burst watcher: its pieces in process, and the real program on a
# simulated root with the stand-in container library.
tessorim_add_test(cli_burstwatcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/burstwatcher_watch_test.cpp
  LIBS tessorim_burstwatcher tessorim_test_support)
tessorim_add_test(cli_burstwatcher_program_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/burstwatcher_program_test.cpp
  LIBS tessorim_flags)
add_dependencies(cli_burstwatcher_program_test tessorim-burstwatcher zel_stub)
