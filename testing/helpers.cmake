# Stand-ins for the control-panel, vexator and monitoring helper programs,
# copied to build/testing/helpers. install-fake-helpers places them under a
# simulated root.
foreach(script fake-helper install-fake-helpers)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/helpers/${script} ${TESSORIM_TESTING_DIR}/helpers/${script} COPYONLY)
endforeach()
