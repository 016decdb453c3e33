# The tools' frame in process, and the caller checks in a probe run as
# root, as an ordinary user and in foreign namespaces.
tessorim_add_test(cli_frame_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/frame_forms_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_host_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_time_test.cpp
  LIBS tessorim_cli)

add_executable(cli_caller_probe ${CMAKE_CURRENT_LIST_DIR}/caller_probe.cpp)
set_target_properties(cli_caller_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(cli_caller_probe PRIVATE tessorim_cli tessorim_flags)
tessorim_add_test(cli_caller_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_caller_test.cpp
  LIBS tessorim_cli)
add_dependencies(cli_caller_test cli_caller_probe)

# Every program of the frame run for real: its checked standard output and
# its database open.
tessorim_add_test(cli_programs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/programs_test.cpp
  LIBS tessorim_cli tessorim_test_support)
add_dependencies(cli_programs_test kolvarenix-statistics kolvarenix-top kolvarenix-statsnotifier zel-create-db
  zel-bursting-info zel-bursting-cleanup zelchart dbvexchart tessorim-burstwatcher)
