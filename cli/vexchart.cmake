# dbvexchart: the command line, the caller and server checks, the
# vexator history read and the chart output.
target_sources(tessorim_cli PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vexchart/vexchart_main.cpp
)
target_link_libraries(tessorim_cli PUBLIC tessorim_chart)

add_executable(dbvexchart ${CMAKE_CURRENT_LIST_DIR}/bin/dbvexchart.cpp)
target_link_libraries(dbvexchart PRIVATE tessorim_cli tessorim_flags)
