# The tools' time arguments.
tessorim_add_fuzz(time_args_fuzz SOURCES time_args_fuzz.cpp LIBS tessorim_cli)
