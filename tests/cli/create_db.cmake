# zel-create-db: its operations on every backend and the program itself.
tessorim_add_test(cli_create_db_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/create_db_test.cpp
  LIBS tessorim_cli tessorim_test_support)
add_dependencies(cli_create_db_test zel-create-db)
