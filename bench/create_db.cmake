# The server ID change of zel-create-db against the sqlite3 shell.
tessorim_add_bench(create_db_bench SOURCES create_db_bench.cpp LIBS tessorim_cli)
