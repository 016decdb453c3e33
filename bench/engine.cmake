# Batch insert into SQLite through the engine against the sqlite3 shell.
tessorim_add_bench(engine_bench SOURCES engine_bench.cpp LIBS tessorim_db)
