# The burster's settings file and the normal-limits file.
tessorim_add_fuzz(burster_config_fuzz SOURCES burster_config_fuzz.cpp LIBS tessorim_core)
tessorim_add_fuzz(normal_limits_fuzz SOURCES normal_limits_fuzz.cpp LIBS tessorim_core)
