# What limit bursting shares beyond the daemon: the burster's settings
# file, the bursting availability test and the normal-limits file.
target_sources(tessorim_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/burster_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bursting_available.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bytes_fingerprint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/normal_limits.cpp
)
