# kolvarenix-statsnotifier: settings and replies in process, the program on
# a simulated root with its stand-ins.
tessorim_add_test(cli_statsnotifier_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/statsnotifier_test.cpp
  LIBS tessorim_cli tessorim_test_support)
add_dependencies(cli_statsnotifier_test kolvarenix-statsnotifier)
