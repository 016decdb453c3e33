# The collection plugins.
tessorim_add_test(plugins_collectors_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/collectors_zel_collector_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/collectors_cpu_user_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/collectors_qm_test.cpp
  LIBS tessorim_plugins tessorim_test_support)

# The domain registry reads the per-domain map through the stand-in libzel,
# found on the loader's path: the binary re-executes itself with it set.
tessorim_add_test(plugins_collectors_domain_registry_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/collectors_domain_registry_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/core/zelapi_test_main.cpp
  LIBS tessorim_plugins tessorim_test_support)
target_compile_definitions(plugins_collectors_domain_registry_test PRIVATE ZEL_TEST_LIBDIR="${TESSORIM_TESTING_DIR}")
add_dependencies(plugins_collectors_domain_registry_test zel_stub)
