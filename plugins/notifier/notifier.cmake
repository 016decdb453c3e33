# The fault notifier: its templates and their engine, the composition of
# its messages and their delivery by SMTP or sendmail.
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/template_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/template_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/template_values.cpp
)
