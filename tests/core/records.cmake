tessorim_add_test(core_records_test
  SOURCES records_json_test.cpp records_reader_test.cpp
  LIBS tessorim_core tessorim_test_support)
tessorim_add_test(core_exchange_test
  SOURCES records_exchange_test.cpp records_stream_test.cpp
  LIBS tessorim_core tessorim_exchange_reference tessorim_test_support)
