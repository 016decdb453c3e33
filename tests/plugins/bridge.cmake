# The plugin bridge: the cycle record's exchange form, trust checks, the protocol's pure parts, and the
# runner process driven through the stand-in runner.
tessorim_add_test(bridge_exchange_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_exchange_test.cpp ${CMAKE_CURRENT_LIST_DIR}/bridge_exchange_stream_test.cpp
  LIBS tessorim_plugins tessorim_exchange_reference tessorim_test_support)
tessorim_add_test(bridge_protocol_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_protocol_test.cpp
  LIBS tessorim_plugins)
tessorim_add_test(bridge_trust_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_trust_test.cpp
  LIBS tessorim_plugins)
tessorim_add_test(bridge_runner_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_runner_test.cpp
  LIBS tessorim_plugins)
foreach(t bridge_trust_test bridge_runner_test)
  add_dependencies(${t} bridge_standins)
endforeach()
