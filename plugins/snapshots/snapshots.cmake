# The sources of an incident snapshot: the process listing, Apache's
# request titles, the MySQL process list and LiteSpeed's status page with
# the daemon's status account.
find_package(OpenSSL REQUIRED)
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/litespeed_account.cpp
  ${CMAKE_CURRENT_LIST_DIR}/litespeed_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mysql_snapshot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/openssl_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proctitle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_saver.cpp
)
# Only OpenSSL's headers: the library is loaded at run time.
target_include_directories(tessorim_plugins PRIVATE ${OPENSSL_INCLUDE_DIR})
target_link_libraries(tessorim_plugins PUBLIC ZLIB::ZLIB)
