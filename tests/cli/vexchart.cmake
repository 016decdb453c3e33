# dbvexchart: the program on a simulated root (SQLite) as root, as an
# ordinary user and in a foreign user namespace, and its read on every
# backend.
find_package(PNG REQUIRED)
tessorim_add_test(cli_vexchart_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vexchart_test.cpp
  LIBS tessorim_cli tessorim_test_support PNG::PNG)
add_dependencies(cli_vexchart_test dbvexchart)
