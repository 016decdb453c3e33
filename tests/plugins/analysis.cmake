# The usage analyzer and the account and domain aggregators.
tessorim_add_test(plugins_analysis_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/analysis_analyzer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/analysis_aggregator_test.cpp
  LIBS tessorim_plugins tessorim_test_support)
