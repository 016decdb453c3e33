# What limit bursting shares beyond the daemon: the burster's settings,
# the availability test and the normal-limits file, also as the simulated
# host writes them.
tessorim_add_test(core_bursting_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bursting_config_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bursting_available_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bursting_bytes_fingerprint_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bursting_normal_limits_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bursting_sorted_id_map_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bursting_zelsim_test.cpp
  LIBS tessorim_core tessorim_test_support)
add_dependencies(core_bursting_test zelsim_standin bridge_standins)
