# kolvarenix-statistics: the command line, the runner's checks, scope,
# range and step, and the document writer.
target_sources(tessorim_cli PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/statistics/report_choices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statistics/report_cli.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statistics/report_document.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statistics/report_entries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statistics/report_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statistics/report_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statistics/report_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statistics/statistics_main.cpp
)

add_executable(kolvarenix-statistics ${CMAKE_CURRENT_LIST_DIR}/bin/kolvarenix_statistics.cpp)
target_link_libraries(kolvarenix-statistics PRIVATE tessorim_cli tessorim_flags)
