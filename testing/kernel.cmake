# Stand-in for the container library: build/testing/libzel.so.0 (with the
# usual libzel.so link beside it), a copy found only as libzel.so, and a
# partial copy lacking zel_setup and zed_map_iter_close.
set(_zel_stub_src ${CMAKE_CURRENT_LIST_DIR}/libzel/zel_stub.c)
set(_zel_stub_flags -Wall -Wextra -Wpedantic -fvisibility=hidden)
if(TESSORIM_WERROR)
  list(APPEND _zel_stub_flags -Werror)
endif()
# The stand-in plays a platform library, which is never built with our
# sanitizers; the end-to-end test also loads it into a plain Python, where
# sanitizer references could not be resolved. So it stays uninstrumented
# in the sanitizer build too (the programs that load it are not).
set(_zel_stub_no_sanitize -fno-sanitize=all)

add_library(zel_stub SHARED ${_zel_stub_src})
set_target_properties(zel_stub PROPERTIES
  OUTPUT_NAME zel SOVERSION 0 C_STANDARD 99
  LIBRARY_OUTPUT_DIRECTORY ${TESSORIM_TESTING_DIR})
target_compile_options(zel_stub PRIVATE ${_zel_stub_flags} ${_zel_stub_no_sanitize})
target_link_options(zel_stub PRIVATE ${_zel_stub_no_sanitize})

add_library(zel_stub_only_so SHARED ${_zel_stub_src})
set_target_properties(zel_stub_only_so PROPERTIES
  OUTPUT_NAME zel NO_SONAME ON C_STANDARD 99
  LIBRARY_OUTPUT_DIRECTORY ${TESSORIM_TESTING_DIR}/only-so)
target_compile_options(zel_stub_only_so PRIVATE ${_zel_stub_flags} ${_zel_stub_no_sanitize})
target_link_options(zel_stub_only_so PRIVATE ${_zel_stub_no_sanitize})

add_library(zel_stub_partial SHARED ${_zel_stub_src})
set_target_properties(zel_stub_partial PROPERTIES
  OUTPUT_NAME zel SOVERSION 0 C_STANDARD 99
  LIBRARY_OUTPUT_DIRECTORY ${TESSORIM_TESTING_DIR}/partial)
target_compile_options(zel_stub_partial PRIVATE ${_zel_stub_flags} ${_zel_stub_no_sanitize})
target_link_options(zel_stub_partial PRIVATE ${_zel_stub_no_sanitize})
target_compile_definitions(zel_stub_partial PRIVATE ZEL_STUB_OMIT_SETUP=1)

# An empty directory: a library path on which no libzel is found.
file(MAKE_DIRECTORY ${TESSORIM_TESTING_DIR}/no-libzel)
