tessorim_add_test(core_overload_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overload_test.cpp
  LIBS tessorim_core tessorim_test_support)

# The library binding is tested against the stand-in libzel, found the way
# the real one is: through the loader's search path. Each binary runs with
# its own LD_LIBRARY_PATH (its main re-executes itself with it set), since
# the loader reads that variable only at process start.
function(tessorim_zelapi_test name source libdir)
  tessorim_add_test(${name}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${source} ${CMAKE_CURRENT_LIST_DIR}/zelapi_test_main.cpp
    LIBS tessorim_core tessorim_test_support)
  target_compile_definitions(${name} PRIVATE
    ZEL_TEST_LIBDIR="${libdir}"
    ZEL_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/testing/fixtures/libzel")
  add_dependencies(${name} zel_stub zel_stub_only_so zel_stub_partial)
endfunction()

tessorim_zelapi_test(core_zelapi_test zelapi_test.cpp ${TESSORIM_TESTING_DIR})
tessorim_zelapi_test(core_zelapi_only_so_test zelapi_only_so_test.cpp ${TESSORIM_TESTING_DIR}/only-so)
tessorim_zelapi_test(core_zelapi_missing_test zelapi_missing_test.cpp ${TESSORIM_TESTING_DIR}/no-libzel)
tessorim_zelapi_test(core_zelapi_partial_test zelapi_partial_test.cpp ${TESSORIM_TESTING_DIR}/partial)

# Client libraries loaded on first use.
tessorim_add_test(core_shared_library_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_library_test.cpp
  LIBS tessorim_core tessorim_test_support)
