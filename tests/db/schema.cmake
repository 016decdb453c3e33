# The statistics schema and its migrations on all three backends.
tessorim_add_test(db_schema_test SOURCES schema_test.cpp LIBS tessorim_db tessorim_test_support)
