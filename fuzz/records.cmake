# The strict JSON reader and the records read with it: helper user
# replies, the cycle record's exchange form and the usage records.
tessorim_add_fuzz(json_reader_fuzz SOURCES json_reader_fuzz.cpp LIBS tessorim_core)
tessorim_add_fuzz(user_lookup_fuzz SOURCES user_lookup_fuzz.cpp LIBS tessorim_core)
tessorim_add_fuzz(exchange_fuzz SOURCES exchange_fuzz.cpp LIBS tessorim_plugins tessorim_exchange_reference)
tessorim_add_fuzz(records_json_fuzz SOURCES records_json_fuzz.cpp LIBS tessorim_core)
