# The database savers (the vexator history saver among them), the history
# cleaner and the reboot lock, on all three backends (servers from
# scripts/lib/db-servers.sh).
foreach(t reboot_lock history x60 domain cleaner vex_history)
  tessorim_add_test(plugins_savers_${t}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/savers_${t}_test.cpp
    LIBS tessorim_plugins tessorim_test_support)
endforeach()

# The history savers through a stop and restart of the shared MariaDB and
# PostgreSQL test servers: run alone, so no other test loses its server.
tessorim_add_test(plugins_savers_outage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/savers_outage_test.cpp
  LIBS tessorim_plugins tessorim_test_support
  SERIAL)
