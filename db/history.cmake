# The history tables' reads: per-container, per-domain and vexator history
# with their SQL builders, below the tools and the chart library that use
# them.
target_sources(tessorim_db PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/history/domain_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history/history_query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history/history_sql.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history/vex_history.cpp
)
