# The exact texts the system shares with its tools and peers: OS error
# texts, number parsing and forms, UTF-8 handling and debug quoting.
target_sources(tessorim_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/debug_quote.cpp
  ${CMAKE_CURRENT_LIST_DIR}/numbers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8_case.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8_case_table.cpp
)
