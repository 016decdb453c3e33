# The top viewer's readers: the daemon's top file and the vexator sources.
tessorim_add_fuzz(top_data_fuzz SOURCES top_data_fuzz.cpp LIBS tessorim_cli)
tessorim_add_fuzz(vexmon_file_fuzz SOURCES vexmon_file_fuzz.cpp LIBS tessorim_helpers)
