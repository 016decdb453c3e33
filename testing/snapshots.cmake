# Stand-ins for the sources of incident snapshots, copied to build/testing:
# the process lister zelps (install-zelps places it under a simulated root)
# and LiteSpeed's WebAdmin status page.
foreach(script zelps install-zelps)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zelps/${script} ${TESSORIM_TESTING_DIR}/zelps/${script} COPYONLY)
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/litespeed/status-server ${TESSORIM_TESTING_DIR}/litespeed/status-server COPYONLY)
