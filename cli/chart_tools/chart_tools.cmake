# What the two chart tools (zelchart, dbvexchart) share: the chart's way
# out of the program, on the chart library.
target_sources(tessorim_cli PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/chart_tool_output.cpp
)
target_link_libraries(tessorim_cli PUBLIC tessorim_chart)
