# The fault notifier's building blocks without daemon state: its settings
# and the per-reseller files, the fault queries, the fault tables and the
# state files of the last-sent times.
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/notifier_cfg_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifier_interval.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifier_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reseller_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_queries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_files.cpp
)
