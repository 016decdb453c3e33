# Limit bursting: the burst history, and the state machine against the
# stand-in container library on the loader's search path (its main
# re-executes the binary with LD_LIBRARY_PATH set).
tessorim_add_test(plugins_burster_history_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/burster_history_test.cpp
  LIBS tessorim_plugins tessorim_test_support)
tessorim_add_test(plugins_burster_zel_sm_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/burster_zel_sm_test.cpp ${CMAKE_SOURCE_DIR}/tests/core/zelapi_test_main.cpp
  LIBS tessorim_plugins tessorim_test_support)
target_compile_definitions(plugins_burster_zel_sm_test PRIVATE
  ZEL_TEST_LIBDIR="${TESSORIM_TESTING_DIR}"
  ZEL_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/testing/fixtures/libzel")
add_dependencies(plugins_burster_zel_sm_test zel_stub)
# The tracker, the adjuster and the plugin on a simulated host, with the
# stand-in container library.
tessorim_add_test(plugins_burster_run_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/burster_tracker_test.cpp ${CMAKE_CURRENT_LIST_DIR}/burster_adjust_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/burster_plugin_test.cpp ${CMAKE_SOURCE_DIR}/tests/core/zelapi_test_main.cpp
  LIBS tessorim_plugins tessorim_test_support)
target_compile_definitions(plugins_burster_run_test PRIVATE
  ZEL_TEST_LIBDIR="${TESSORIM_TESTING_DIR}"
  ZEL_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/testing/fixtures/libzel")
add_dependencies(plugins_burster_run_test zel_stub)
# The bursting events on all three backends (servers from
# scripts/lib/db-servers.sh).
tessorim_add_test(plugins_burster_storage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/burster_storage_test.cpp
  LIBS tessorim_plugins tessorim_test_support)
