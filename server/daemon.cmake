# The daemon's command line, start-up, detaching, PID file, signals,
# logging and crash reporting, database start-up, stop and restart, and
# the tessorim-server program.
target_sources(tessorim_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crash_report_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon_cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon_dirs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detach.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pid_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start_daemon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stop_daemon.cpp
)
target_link_libraries(tessorim_server PUBLIC CLI11::CLI11 nlohmann_json::nlohmann_json Threads::Threads)

add_executable(tessorim-server ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tessorim-server PRIVATE tessorim_server tessorim_flags)
