tessorim_add_test(compat_proc_zel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proc_zel_test.cpp
  LIBS tessorim_compat tessorim_test_support)
target_compile_definitions(compat_proc_zel_test PRIVATE TESSORIM_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
