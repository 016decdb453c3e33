tessorim_add_test(core_records_test
  SOURCES records_json_test.cpp records_reader_test.cpp
  LIBS tessorim_core tessorim_test_support)
