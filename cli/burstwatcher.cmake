# The burst watcher, a program of its own: its library (settings, the
# normal-limits cache, the watch loop, start-up) links the shared core and
# the kernel list reader and the programs' common base only, not the
# daemon's plugins nor the tools' library.
add_library(tessorim_burstwatcher STATIC
  ${CMAKE_CURRENT_LIST_DIR}/burstwatcher/normal_limits_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/burstwatcher/startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/burstwatcher/watcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/burstwatcher/watcher_config.cpp
)
target_link_libraries(tessorim_burstwatcher PUBLIC tessorim_flags tessorim_core tessorim_compat tessorim_tool_base)

add_executable(tessorim-burstwatcher ${CMAKE_CURRENT_LIST_DIR}/bin/tessorim_burstwatcher.cpp)
target_link_libraries(tessorim-burstwatcher PRIVATE tessorim_burstwatcher tessorim_flags)
