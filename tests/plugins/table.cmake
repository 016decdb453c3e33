# The built-in plugin table.
tessorim_add_test(plugins_builtin_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/builtin_table_test.cpp
  LIBS tessorim_plugins tessorim_test_support)
