# The bursting-history tools' trimming and report against the sqlite3 shell.
tessorim_add_bench(bursting_tools_bench SOURCES bursting_tools_bench.cpp LIBS tessorim_cli)
