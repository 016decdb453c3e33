# zel-bursting-info and zel-bursting-cleanup: the report and the trimming in
# process and on every backend, and the programs on a simulated root.
tessorim_add_test(cli_bursting_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bursting_test.cpp
  LIBS tessorim_cli tessorim_test_support)
add_dependencies(cli_bursting_test zel-bursting-info zel-bursting-cleanup)
