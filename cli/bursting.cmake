# zel-bursting-info and zel-bursting-cleanup: the burst-interval report and
# the two programs' runs.
target_sources(tessorim_cli PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bursting/bursting_tools_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bursting/interval_report.cpp
)

foreach(tool info cleanup)
  add_executable(zel-bursting-${tool} ${CMAKE_CURRENT_LIST_DIR}/bin/zel_bursting_${tool}.cpp)
  target_link_libraries(zel-bursting-${tool} PRIVATE tessorim_cli tessorim_flags)
endforeach()
