# The daemon end to end on a simulated root with the stand-in plugin runner.
tessorim_add_test(e2e_daemon_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_e2e_test.cpp
  LIBS tessorim_core nlohmann_json::nlohmann_json
  LABELS e2e)
add_dependencies(e2e_daemon_test tessorim-server)
add_dependencies(e2e_daemon_test bridge_standins)
target_compile_definitions(e2e_daemon_test PRIVATE
  TESSORIM_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TESSORIM_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
