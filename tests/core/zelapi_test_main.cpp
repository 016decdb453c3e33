// Runs the binding tests with the loader's search path pointing at one
// stand-in library directory. The loader reads LD_LIBRARY_PATH only at
// process start, so the binary re-executes itself once with it set.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {
constexpr const char* kMarker = "TESSORIM_ZELAPI_TEST_LIBDIR";
}

int main(int argc, char** argv) {
  const char* done = std::getenv(kMarker);
  if (done == nullptr || std::strcmp(done, ZEL_TEST_LIBDIR) != 0) {
    setenv("LD_LIBRARY_PATH", ZEL_TEST_LIBDIR, 1);
    setenv(kMarker, ZEL_TEST_LIBDIR, 1);
    execv("/proc/self/exe", argv);
    std::perror("re-exec with LD_LIBRARY_PATH");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
