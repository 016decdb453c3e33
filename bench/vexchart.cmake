# dbvexchart over 366 days of one user's minute rows, to SVG, against the
# sqlite3 shell running the same SELECT.
tessorim_add_bench(vexchart_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vexchart_bench.cpp
  LIBS tessorim_cli)
add_dependencies(vexchart_bench dbvexchart)
