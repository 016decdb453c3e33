# The fault notifier: its settings and the per-reseller files, the fault
# queries, the fault tables, the state files of the last-sent times, its
# templates and their engine, the composition of its messages and their
# delivery by SMTP or sendmail.
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/customer_notifications.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_queries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_delivery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifier_cfg_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifier_interval.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifier_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifier_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reseller_notifications.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reseller_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sendmail_pipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smtp_send.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stats_notifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/template_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/template_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/template_values.cpp
)
# GMime is loaded at run time, when the first mail is built: only its
# headers (and GLib's) are needed here.
target_include_directories(tessorim_plugins PRIVATE ${GMIME_INCLUDE_DIRS})
