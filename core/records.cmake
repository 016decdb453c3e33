# Shared records and their JSON forms.
target_sources(tessorim_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/helper_replies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/records_json.cpp
)
