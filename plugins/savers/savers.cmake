# The database savers, the vexator history saver, the history cleaner and
# the reboot lock they share.
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/reboot_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/saver_sql.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_saver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_saver_x60.cpp
  ${CMAKE_CURRENT_LIST_DIR}/domain_saver_x60.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_usernames_saver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/domain_history_saver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_cleaner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_vex_saver.cpp
)
