# Helper programs: the runner with its time-out, the control-panel,
# vexator and monitoring clients, the reseller set, and the top viewer's
# sources of the vexator's figures (its snapshot file, its top tool run
# live, the vex helper's mode).
target_sources(tessorim_helpers PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpapi_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_access_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helper_backoff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helper_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helper_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qm_helper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reseller_ids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vex_helper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vexctl_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vexmon_sources.cpp
)
