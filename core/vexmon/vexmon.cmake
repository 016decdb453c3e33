# The top viewer's vexator sources: the snapshot file reader, the top
# tool run live and the vex helper's mode. A library of its own, since it
# runs programs through the helper runner.
add_library(tessorim_vexmon STATIC ${CMAKE_CURRENT_LIST_DIR}/vexmon_sources.cpp)
target_link_libraries(tessorim_vexmon PUBLIC tessorim_flags tessorim_core tessorim_helpers)
