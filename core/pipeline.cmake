# The process-wide shutdown flag shared by the signal handlers and the
# tick loop; the period writes' spread over hosts sharing a server.
target_sources(tessorim_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/period_write_delay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shutdown.cpp
)
