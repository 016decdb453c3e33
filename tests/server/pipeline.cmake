# The tick loop, failure handling with schema recovery, and the pipeline
# construction.
tessorim_add_test(server_tick_loop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tick_loop_test.cpp
  LIBS tessorim_server tessorim_test_support)
tessorim_add_test(server_failure_tracker_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/failure_tracker_test.cpp
  LIBS tessorim_server tessorim_test_support)
tessorim_add_test(server_pipeline_builder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_builder_test.cpp
  LIBS tessorim_server tessorim_test_support)

# Schema recovery on a real SQLite file.
tessorim_add_test(server_schema_recovery_db_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_recovery_db_test.cpp
  LIBS tessorim_server tessorim_test_support)

# Readings through the tick loop: the collector, analyzer and aggregator
# on list files and a fake clock.
tessorim_add_test(server_tick_readings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tick_readings_test.cpp
  LIBS tessorim_server tessorim_test_support)
