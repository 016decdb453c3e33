# kolvarenix-top: the top file's records with their reader and printer,
# the command line and the daemon state, the run's steps, its documents
# and its host, and the program.
target_sources(tessorim_cli PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/top/regular_users.cpp
  ${CMAKE_CURRENT_LIST_DIR}/top/top_cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/top/top_document.cpp
  ${CMAKE_CURRENT_LIST_DIR}/top/top_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/top/top_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/top/top_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/top/top_view.cpp
)

add_executable(kolvarenix-top ${CMAKE_CURRENT_LIST_DIR}/bin/kolvarenix_top.cpp)
target_link_libraries(kolvarenix-top PRIVATE tessorim_cli tessorim_flags)
