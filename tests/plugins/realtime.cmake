# The real-time file savers.
tessorim_add_test(plugins_realtime_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/realtime_top_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/realtime_info_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/realtime_vexmon_test.cpp
  LIBS tessorim_plugins tessorim_test_support)
