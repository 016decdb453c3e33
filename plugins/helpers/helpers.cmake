# Helper programs: the runner with its time-out, the control-panel,
# vexator and monitoring clients, and the reseller set.
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/helpers/cpapi_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helpers/db_access_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helpers/helper_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helpers/helper_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helpers/panel_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helpers/qm_helper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helpers/reply_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helpers/reseller_ids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helpers/vex_helper.cpp
)
