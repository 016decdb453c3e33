# Settings file, connect strings and the registration file.
tessorim_add_fuzz(config_fuzz SOURCES config_fuzz.cpp LIBS tessorim_core)
tessorim_add_fuzz(db_url_fuzz SOURCES db_url_fuzz.cpp LIBS tessorim_core)
tessorim_add_fuzz(system_id_fuzz SOURCES system_id_fuzz.cpp LIBS tessorim_core)
