# The database engine's connection URLs and the redaction of logged texts.
tessorim_add_fuzz(db_engine_url_fuzz SOURCES db_engine_url_fuzz.cpp LIBS tessorim_db)
