# The container library binding, the per-domain map reader and the host's
# processor facts with the overload detector.
target_sources(tessorim_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/shared_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zelapi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/domain_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overload.cpp
)
