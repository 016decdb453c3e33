# Stand-ins for the file-system isolation's commands and the settings
# reader, copied to build/testing/kelpix. install-kelpix places them under
# a simulated root.
foreach(script kelpix-stand-in fake-configs-reader install-kelpix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kelpix/${script} ${TESSORIM_TESTING_DIR}/kelpix/${script} COPYONLY)
endforeach()
