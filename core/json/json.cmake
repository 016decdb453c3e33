# The JSON machinery: the strict reader, the pull parser with its record
# form, the view over parsed values and the writer.
target_sources(tessorim_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/json_pull.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_writer.cpp
)
