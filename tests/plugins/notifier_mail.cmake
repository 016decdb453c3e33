# Tests of the notification templates, their engine and the composition
# and delivery of the notifier's mail.
tessorim_add_test(plugins_notifier_templates_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifier_template_engine_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/notifier_template_values_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/notifier_template_lookup_test.cpp
  LIBS tessorim_plugins tessorim_test_support)
tessorim_add_test(plugins_notifier_mail_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifier_mail_test.cpp
  LIBS tessorim_plugins tessorim_test_support)
