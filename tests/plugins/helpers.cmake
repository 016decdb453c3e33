# Tests of the helper runner, the helper clients and the reseller set.
tessorim_add_test(plugins_helper_runner_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers_runner_test.cpp
  LIBS tessorim_plugins)
tessorim_add_test(plugins_helper_clients_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers_cpapi_test.cpp ${CMAKE_CURRENT_LIST_DIR}/helpers_vex_qm_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/helpers_tool_clients_test.cpp
  LIBS tessorim_plugins)
tessorim_add_test(plugins_reseller_ids_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers_reseller_test.cpp
  LIBS tessorim_plugins)
