# zel-create-db: the schema checks and drop, the printed schema, and the
# server ID change of the database and the settings file.
target_sources(tessorim_cli PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/create_db/create_db_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/create_db/schema_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/create_db/server_id_change.cpp
  ${CMAKE_CURRENT_LIST_DIR}/create_db/server_id_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/create_db/settings_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/create_db/settings_writer.cpp
)

add_executable(zel-create-db ${CMAKE_CURRENT_LIST_DIR}/bin/zel_create_db.cpp)
target_link_libraries(zel-create-db PRIVATE tessorim_cli tessorim_flags)
