# The tools' frame: errors and their printed forms, command lines, log and
# JSON output, the database runner, time arguments, the caller, crash
# reporting, the reseller's containers, the daemon's state, the vexator
# status and the host questions.
target_sources(tessorim_cli PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/caller_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_reporting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reseller_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/time_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vexctl_host.cpp
)
# The part every program shares, the burst watcher too: command lines,
# errors, how a run ends, log destinations and the checked standard output.
add_library(tessorim_tool_base STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tool_cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tool_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tool_outcome.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tool_output.cpp
)
target_link_libraries(tessorim_tool_base PUBLIC tessorim_flags tessorim_core CLI11::CLI11)
target_link_libraries(tessorim_cli PUBLIC tessorim_tool_base)
