# kolvarenix-statistics: the command line, the option checks and derived
# settings, the document writer in process, and the program on a
# simulated root with the vexctl and control-panel stand-ins.
tessorim_add_test(cli_statistics_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/statistics_settings_test.cpp ${CMAKE_CURRENT_LIST_DIR}/statistics_program_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/statistics_report_test.cpp ${CMAKE_CURRENT_LIST_DIR}/statistics_rows_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/statistics_backends_test.cpp
  LIBS tessorim_cli tessorim_test_support)
add_dependencies(cli_statistics_test kolvarenix-statistics)
