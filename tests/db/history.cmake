# The history queries: statement texts and row decoding, then the queries
# on all three backends (servers from scripts/lib/db-servers.sh).
tessorim_add_test(db_history_test
  SOURCES history_sql_test.cpp history_backend_test.cpp
  LIBS tessorim_db tessorim_test_support)
