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

# The server ID change of zel-create-db between two daemon runs, about 20 s.
if(TESSORIM_SIMULATED_HOST)
  add_test(NAME e2e.create_db_server_id
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/create_db_e2e.py)
  set_tests_properties(e2e.create_db_server_id PROPERTIES
    ENVIRONMENT "TESSORIM_BUILD_DIR=${CMAKE_BINARY_DIR};TESSORIM_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    LABELS e2e
    TIMEOUT 120
    RUN_SERIAL TRUE)
endif()

# scripts/demo's handling of the folder it is given (about 20 s: four
# short demo runs on the programs of this build).
if(TESSORIM_SIMULATED_HOST)
  add_test(NAME e2e.demo_root
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/demo_root_test.py)
  set_tests_properties(e2e.demo_root PROPERTIES
    ENVIRONMENT "TESSORIM_BUILD_DIR=${CMAKE_BINARY_DIR};TESSORIM_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    LABELS e2e
    TIMEOUT 120)
endif()

# What the install rules create (a staged `cmake --install`).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME e2e.install_rules
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/install_rules_test.py)
set_tests_properties(e2e.install_rules PROPERTIES
  ENVIRONMENT "TESSORIM_BUILD_DIR=${CMAKE_BINARY_DIR}" LABELS e2e TIMEOUT 120)

# Incident snapshots on a simulated host: incidents and snapshot files of
# an account over its limits, none for an idle one (about 20 s).
if(TESSORIM_SIMULATED_HOST)
  add_test(NAME e2e.snapshots
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/snapshots_e2e.py)
  set_tests_properties(e2e.snapshots PROPERTIES
    ENVIRONMENT "TESSORIM_BUILD_DIR=${CMAKE_BINARY_DIR};TESSORIM_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    LABELS e2e
    TIMEOUT 120
    RUN_SERIAL TRUE)
endif()

# The fault notifier on a simulated host, in a private network namespace
# with the SMTP peer on port 25 (needs root; skipped otherwise), about 30 s.
if(TESSORIM_SIMULATED_HOST)
  add_test(NAME e2e.notifier_mail
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/notifier_e2e.py)
  set_tests_properties(e2e.notifier_mail PROPERTIES
    ENVIRONMENT "TESSORIM_BUILD_DIR=${CMAKE_BINARY_DIR};TESSORIM_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    LABELS e2e
    TIMEOUT 120
    SKIP_RETURN_CODE 77
    RUN_SERIAL TRUE)
endif()

# An account opted out through kolvarenix-statsnotifier is skipped by the
# daemon's notifier (needs root; skipped otherwise), about 20 s.
if(TESSORIM_SIMULATED_HOST)
  add_test(NAME e2e.notifier_opt_out
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/optout_e2e.py)
  set_tests_properties(e2e.notifier_opt_out PROPERTIES
    ENVIRONMENT "TESSORIM_BUILD_DIR=${CMAKE_BINARY_DIR};TESSORIM_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    LABELS e2e
    TIMEOUT 120
    SKIP_RETURN_CODE 77
    RUN_SERIAL TRUE)
endif()
