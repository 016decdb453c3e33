find_package(Python3 REQUIRED COMPONENTS Interpreter)

# tessorim_add_e2e(NAME SCRIPT [SERIAL] [SKIP_CODE N]): one end-to-end
# script of this folder as a ctest test labelled e2e, with the build and
# source folders in its environment. SERIAL keeps it apart from every other
# test (it runs daemons and simulators); a script exiting with SKIP_CODE is
# reported as skipped.
function(tessorim_add_e2e name script)
  cmake_parse_arguments(E "SERIAL" "SKIP_CODE" "" ${ARGN})
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "TESSORIM_BUILD_DIR=${CMAKE_BINARY_DIR};TESSORIM_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    LABELS e2e
    TIMEOUT 120)
  if(E_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(DEFINED E_SKIP_CODE)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${E_SKIP_CODE})
  endif()
endfunction()

# What the install rules create (a staged `cmake --install`).
tessorim_add_e2e(e2e.install_rules install_rules_test.py)
# The layering check catches an include that runs up a floor, and the tree
# passes it.
tessorim_add_e2e(e2e.structure_check structure_check_test.py)
# No program links the client libraries it loads on use.
tessorim_add_e2e(e2e.client_libraries client_libraries_test.py SKIP_CODE 77)

# Only a simulated-host build can run the rest: elsewhere the daemon would
# read the real /proc and /etc.
if(TESSORIM_SIMULATED_HOST)
  # The daemon on a simulated host against the simulator's expectations,
  # about 25 s.
  tessorim_add_e2e(e2e.simulated_host sim_host_e2e.py SERIAL)
  # Limit bursting and the bursting-history tools, about 22 s.
  tessorim_add_e2e(e2e.simulated_bursting sim_bursting_e2e.py SERIAL)
  # The server ID change of zel-create-db between two daemon runs, about 20 s.
  tessorim_add_e2e(e2e.create_db_server_id create_db_e2e.py SERIAL)
  # scripts/demo's handling of the folder it is given (four short demo runs).
  tessorim_add_e2e(e2e.demo_root demo_root_test.py)
  # An account owner, a reseller and root use the root a demo kept, on the
  # simulated host's user database (needs root; skipped otherwise), about
  # 45 s.
  tessorim_add_e2e(e2e.demo_kept_root demo_kept_root_e2e.py SERIAL SKIP_CODE 77)
  # Incidents and snapshot files of an account over its limits, none for an
  # idle one, about 20 s.
  tessorim_add_e2e(e2e.snapshots snapshots_e2e.py SERIAL SKIP_CODE 77)
  # The fault notifier in a private network namespace with the SMTP peer on
  # port 25 (needs root; skipped otherwise), about 30 s.
  tessorim_add_e2e(e2e.notifier_mail notifier_e2e.py SERIAL SKIP_CODE 77)
  # Readings and periods on schedule while the notifier's mail stalls (SMTP
  # peer stalling, sendmail hanging), the mails arriving once the peer
  # takes them, and a stop during a stalled run within the notifier's
  # bound (needs root; skipped otherwise), about 165 s.
  tessorim_add_e2e(e2e.notifier_stalled_mail notifier_stall_e2e.py SERIAL SKIP_CODE 77)
  set_tests_properties(e2e.notifier_stalled_mail PROPERTIES TIMEOUT 300)
  # An account opted out through kolvarenix-statsnotifier is skipped by the
  # daemon's notifier (needs root; skipped otherwise), about 20 s.
  tessorim_add_e2e(e2e.notifier_opt_out optout_e2e.py SERIAL SKIP_CODE 77)
  # kolvarenix-top beside the daemon: the vexator marker, the daemon's
  # vexator file in the next run, the top file's figures, about 10 s.
  tessorim_add_e2e(e2e.top_viewer top_e2e.py SERIAL SKIP_CODE 77)
  # A vexator statistics file stored by the running daemon, then drawn by
  # dbvexchart in its minute, about 5 s.
  tessorim_add_e2e(e2e.vexchart vexchart_e2e.py SERIAL SKIP_CODE 77)
  # Readings on schedule through a PostgreSQL outage of 60 s, the outage's
  # periods stored afterwards, and the tools' connection errors (needs the
  # test servers of scripts/lib/db-servers.sh; skipped otherwise), about 110 s.
  tessorim_add_e2e(e2e.db_outage db_outage_e2e.py SERIAL SKIP_CODE 77)
  set_tests_properties(e2e.db_outage PROPERTIES TIMEOUT 240)
  # Readings on schedule with the process lister hanging: killed once, then
  # left alone for its back-off, about 45 s.
  tessorim_add_e2e(e2e.zelps_hang zelps_hang_e2e.py SERIAL)
  # The three runs above time the daemon's schedule against the wall clock
  # for minutes; under the sanitizers' slowdown they would time the
  # sanitizers. The code they drive runs under the sanitizers in the other
  # end-to-end tests and in the unit tests of the notifier, the pool and the
  # snapshot capture.
  set_tests_properties(e2e.notifier_stalled_mail e2e.db_outage e2e.zelps_hang PROPERTIES LABELS "e2e;no-sanitizer")
endif()
