# The database vexator's outputs: the top tool's text and the statistics
# files.
tessorim_add_fuzz(vexmon_fuzz SOURCES vexmon_fuzz.cpp LIBS tessorim_plugins)
tessorim_add_fuzz(vex_stats_fuzz SOURCES vex_stats_fuzz.cpp LIBS tessorim_plugins)
