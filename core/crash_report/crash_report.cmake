# The crash-report client, a library of its own below the daemon and the
# tools, which both send reports through it.
add_library(tessorim_crash_report STATIC
  ${CMAKE_CURRENT_LIST_DIR}/crash_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sentry_dsn.cpp
)
target_link_libraries(tessorim_crash_report PUBLIC tessorim_flags tessorim_core
  nlohmann_json::nlohmann_json Threads::Threads)
