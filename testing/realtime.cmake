# Stand-ins for the database vexator's top and control tools, copied to
# build/testing/vexmon. install-vexmon places them under a simulated root.
foreach(script vexmon vexctl install-vexmon)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/vexmon/${script} ${TESSORIM_TESTING_DIR}/vexmon/${script} COPYONLY)
endforeach()
