# The fault notifier's readers: ".cfg" lines, intervals, state files.
tessorim_add_fuzz(notifier_fuzz SOURCES notifier_fuzz.cpp LIBS tessorim_plugins)
