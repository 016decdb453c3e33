# kolvarenix-top's modules: the top records, the command line and daemon
# state, the vexator sources on their stand-ins, the run on a fake host,
# and the program on a simulated root with the helper and vexator stand-ins.
tessorim_add_test(cli_top_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/top_records_test.cpp ${CMAKE_CURRENT_LIST_DIR}/top_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/top_vexmon_test.cpp ${CMAKE_CURRENT_LIST_DIR}/top_run_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/top_program_test.cpp
  LIBS tessorim_cli tessorim_plugins tessorim_test_support)
add_dependencies(cli_top_test kolvarenix-top)
