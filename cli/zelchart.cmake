# zelchart: the command line, the access rules, the data fetch and the
# chart output.
target_sources(tessorim_cli PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zelchart/zelchart_main.cpp
)
target_link_libraries(tessorim_cli PUBLIC tessorim_chart)

add_executable(zelchart ${CMAKE_CURRENT_LIST_DIR}/bin/zelchart.cpp)
target_link_libraries(zelchart PRIVATE tessorim_cli tessorim_flags)
