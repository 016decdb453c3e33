# The fault notifier's settings, fault queries (on all three backends,
# servers from scripts/lib/db-servers.sh), fault tables and state files.
tessorim_add_test(plugins_notifier_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/notifier_settings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/notifier_tables_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/notifier_state_test.cpp
  LIBS tessorim_plugins tessorim_test_support)
tessorim_add_test(plugins_notifier_queries_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifier_queries_test.cpp
  LIBS tessorim_plugins tessorim_test_support)
# The notifier's runs: the administrator's, customers' and resellers'
# mails through the SMTP peer, on a fake clock; one run on every backend;
# the runs on the worker's thread, apart from the tick.
tessorim_add_test(plugins_notifier_run_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifier_run_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/notifier_worker_test.cpp
  LIBS tessorim_plugins tessorim_test_support)
tessorim_add_test(plugins_notifier_resellers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifier_resellers_test.cpp
  LIBS tessorim_plugins tessorim_test_support)
tessorim_add_test(plugins_notifier_daemon_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifier_daemon_test.cpp
  LIBS tessorim_server tessorim_plugins tessorim_test_support)
