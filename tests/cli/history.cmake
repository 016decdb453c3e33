# The history queries: statement texts and row decoding, then the queries
# on all three backends (servers from scripts/lib/db-servers.sh).
tessorim_add_test(cli_history_test
  SOURCES history_sql_test.cpp history_backend_test.cpp
  LIBS tessorim_cli tessorim_test_support)
