# tessorim_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [SERIAL] [FIXTURES f])
# Declares one GoogleTest binary and registers its cases with CTest.
# SERIAL runs each case alone (for tests that stop a shared server);
# FIXTURES names the CTest fixture whose setup must run before every case.
# Every test runs with TESSORIM_BUILD_DIR and TESSORIM_SOURCE_DIR set so it
# can find stand-ins under build/testing and fixtures under testing/; the
# compile definitions TESSORIM_TEST_BUILD_DIR and TESSORIM_TEST_SOURCE_DIR
# hold the same folders.
function(tessorim_add_test name)
  cmake_parse_arguments(T "SERIAL" "FIXTURES" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} tessorim_flags tessorim_test_main GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    TESSORIM_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}" TESSORIM_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The discovery module writes each list element of a property as an
  # argument of its own, so every property here holds a single value.
  set(props ENVIRONMENT "TESSORIM_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 300)
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED ${T_FIXTURES})
  endif()
  if(T_LABELS)
    string(REPLACE ";" "\\;" labels "${T_LABELS}")
    list(APPEND props LABELS "${labels}")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# tessorim_add_bench(NAME SOURCES ... LIBS ...): one Google Benchmark binary in build/bench.
function(tessorim_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${B_LIBS} tessorim_flags benchmark::benchmark)
endfunction()
