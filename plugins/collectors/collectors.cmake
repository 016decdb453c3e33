# The collectors: kernel containers, processor use, user names, domains
# and the monitoring collector with its metrics file.
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zel_collector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpu_collector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/username_collector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_domain_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/domain_registry_collector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qm_metrics_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qm_collector.cpp
)
