# Limit bursting: the overuse history and the per-container state machine.
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zel_sm.cpp
)
