# What limit bursting shares beyond the daemon: the burster's settings,
# the availability test and the normal-limits file.
tessorim_add_test(core_bursting_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bursting_config_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bursting_available_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bursting_normal_limits_test.cpp
  LIBS tessorim_core tessorim_test_support)
