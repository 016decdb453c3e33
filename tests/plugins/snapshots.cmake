# Tests of the snapshot sources: process listing, Apache titles, MySQL
# process list, LiteSpeed status account and reader.
tessorim_add_test(plugins_snapshot_sources_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshots_process_listing_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/snapshots_proctitle_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/snapshots_litespeed_test.cpp
  LIBS tessorim_plugins)
tessorim_add_test(plugins_mysql_snapshot_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshots_mysql_test.cpp
  LIBS tessorim_plugins)
# Snapshot files, the per-run capture and the snapshot saver with its
# incidents on all three backends.
tessorim_add_test(plugins_snapshot_saver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshots_files_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/snapshots_capture_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/snapshots_saver_test.cpp
  LIBS tessorim_plugins tessorim_test_support)
