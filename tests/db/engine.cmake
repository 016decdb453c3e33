# The database engine: pool rules, pure texts, and the statement
# operations on all three backends (servers from scripts/lib/db-servers.sh).
tessorim_add_test(db_engine_pool_test SOURCES engine_pool_test.cpp LIBS tessorim_db tessorim_test_support)
tessorim_add_test(db_engine_text_test SOURCES engine_text_test.cpp LIBS tessorim_db tessorim_test_support)
tessorim_add_test(db_engine_backend_test SOURCES engine_backend_test.cpp LIBS tessorim_db tessorim_test_support)
tessorim_add_test(db_lost_server_test SOURCES lost_server_test.cpp LIBS tessorim_db tessorim_test_support)
