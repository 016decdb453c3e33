# kolvarenix-top: the top file's records with their reader and printer,
# the command line and the daemon state.
target_sources(tessorim_cli PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/top/daemon_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/top/top_cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/top/top_records.cpp
)
