# The container library binding, libcurl loaded on first use, the per-domain map reader and the host's
# processor facts with the overload detector.
target_sources(tessorim_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/shared_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/curl_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zelapi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/domain_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overload.cpp
)
# Only libcurl's header: the library is loaded at run time.
target_include_directories(tessorim_core PUBLIC $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
