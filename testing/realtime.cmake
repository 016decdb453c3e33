# Stand-in for the database vexator's top tool, copied to
# build/testing/vexmon. install-vexmon places it under a simulated root.
foreach(script vexmon install-vexmon)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/vexmon/${script} ${TESSORIM_TESTING_DIR}/vexmon/${script} COPYONLY)
endforeach()
