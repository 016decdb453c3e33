# Shared records, their JSON forms and the cycle
# record's exchange form.
target_sources(tessorim_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exchange_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helper_replies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/records_json.cpp
)
