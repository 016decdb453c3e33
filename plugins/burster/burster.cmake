# Limit bursting: the overuse history, the per-container state machine,
# the tracker, the adjuster, the event storage and the plugin.
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zel_sm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zels_tracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/adjust.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zel_limits_burster.cpp
)
