# End-to-end run of the daemon on a simulated host (zelsim), about 25 s.
# Only a simulated-host build can run it: elsewhere the daemon would read
# the real /proc and /etc.
if(TESSORIM_SIMULATED_HOST)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME e2e.simulated_host
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/sim_host_e2e.py)
  set_tests_properties(e2e.simulated_host PROPERTIES
    ENVIRONMENT "TESSORIM_BUILD_DIR=${CMAKE_BINARY_DIR};TESSORIM_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    LABELS e2e
    TIMEOUT 120
    RUN_SERIAL TRUE)
  # Limit bursting on the simulated host, about 22 s.
  add_test(NAME e2e.simulated_bursting
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/sim_bursting_e2e.py)
  set_tests_properties(e2e.simulated_bursting PROPERTIES
    ENVIRONMENT "TESSORIM_BUILD_DIR=${CMAKE_BINARY_DIR};TESSORIM_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    LABELS e2e
    TIMEOUT 120
    RUN_SERIAL TRUE)
endif()
