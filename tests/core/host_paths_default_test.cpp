/*
 * Checks that a default build returns host paths unchanged while TESSORIM_ROOT is set, both for a
 * named constant and for a path given as text.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/host_paths.hpp"

// Built without the simulated-host switch: TESSORIM_ROOT must change nothing.
TEST(HostPathsDefaultBuild, IgnoresTessorimRoot) {
  ::setenv("TESSORIM_ROOT", "/tmp/some-root", 1);
  EXPECT_FALSE(tessorim::paths::simulated_host_build());
  EXPECT_EQ(tessorim::paths::host_path(tessorim::paths::kProcZelList), "/proc/zel/list");
  EXPECT_EQ(tessorim::paths::host_path("/etc/sysconfig/tessorim2"), "/etc/sysconfig/tessorim2");
  ::unsetenv("TESSORIM_ROOT");
}
