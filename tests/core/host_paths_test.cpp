// Host paths under a simulated root.
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/host_paths.hpp"

namespace tessorim {
namespace {

TEST(HostPaths, SimulatedBuildHonoursRootButNotProcessProc) {
  if (!paths::simulated_host_build()) GTEST_SKIP() << "default build: TESSORIM_ROOT is compiled out";
  ::setenv("TESSORIM_ROOT", "/tmp/simroot/", 1);
  // The root ends in a slash and the path starts with one, yet the result has just one between
  // them.
  EXPECT_EQ(paths::host_path(paths::kProcZelList), "/tmp/simroot/proc/zel/list");
  EXPECT_EQ(paths::host_path("/proc/self/uid_map"), "/proc/self/uid_map");
  EXPECT_EQ(paths::host_path("/proc/123/cmdline"), "/proc/123/cmdline");
  EXPECT_EQ(paths::host_path("relative/x"), "relative/x");
  ::unsetenv("TESSORIM_ROOT");
  // The same call now gives the real path, so the root must not be remembered from earlier calls.
  EXPECT_EQ(paths::host_path(paths::kProcZelList), "/proc/zel/list");
}

}  // namespace
}  // namespace tessorim
