// The main of every test binary: makes sure TESSORIM_BUILD_DIR and
// TESSORIM_SOURCE_DIR are set (ctest sets the first; a binary run by hand
// gets both from where it was built), then runs the tests.
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::setenv("TESSORIM_BUILD_DIR", TESSORIM_TEST_BUILD_DIR, 0);
  ::setenv("TESSORIM_SOURCE_DIR", TESSORIM_TEST_SOURCE_DIR, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
