# The real-time file savers (top file, info file, vexator top file) and the
# whole-file replacement they share.
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/kolvarenix_top_file_saver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_saver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mysql_top_file_saver.cpp
)
