# The reference reader of the exchange document, which the tests, fuzz
# targets and benchmarks check the daemon's streamed reader against.
add_library(tessorim_exchange_reference STATIC ${CMAKE_CURRENT_LIST_DIR}/exchange/reference_reader.cpp)
target_link_libraries(tessorim_exchange_reference PUBLIC tessorim_plugins tessorim_flags)
