# The tick loop, failure classification and throttling, schema recovery
# and the construction of the ordered plugin pipeline.
target_sources(tessorim_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/failure_tracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema_recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tick_loop.cpp
)
