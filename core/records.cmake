# Shared records, their JSON forms, the strict JSON reader and the cycle
# record's exchange form.
target_sources(tessorim_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exchange_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helper_replies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_pull.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/records_json.cpp
)
