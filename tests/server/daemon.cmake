# The daemon's command line, PID file, stop, crash reporting and start-up
# pieces in process, and the real tessorim-server binary as a child.
tessorim_add_test(server_daemon_cli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_cli_test.cpp
  LIBS tessorim_server)
tessorim_add_test(server_daemon_pid_stop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_pid_stop_test.cpp
  LIBS tessorim_server)
tessorim_add_test(server_daemon_crash_report_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_crash_report_test.cpp
  LIBS tessorim_server)
tessorim_add_test(server_daemon_startup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_startup_test.cpp
  LIBS tessorim_server)
tessorim_add_test(server_daemon_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_process_test.cpp
  LIBS tessorim_server)
add_dependencies(server_daemon_process_test tessorim-server)
target_compile_definitions(server_daemon_process_test PRIVATE
  TESSORIM_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TESSORIM_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
