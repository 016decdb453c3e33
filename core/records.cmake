# Shared records, their JSON forms, the strict JSON reader and the cycle
# record's exchange form.
target_sources(tessorim_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/realtime_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zel_data_check.cpp
)
