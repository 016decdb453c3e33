# The process-wide shutdown flag shared by the signal handlers and the
# tick loop.
target_sources(tessorim_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/shutdown.cpp
)
