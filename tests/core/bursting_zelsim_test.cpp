// The simulated host's bursting tree: `zelsim init --bursting` gives a
// host on which bursting is available, whose burster settings parse and
// whose normal-limits file holds every account's own limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/bursting/burster_config.hpp"
#include "core/bursting/bursting_available.hpp"
#include "core/bursting/normal_limits.hpp"
#include "core/host_paths.hpp"
#include "tests/support/simulated_root.hpp"

namespace tessorim {
namespace {

using testing::SimulatedRoot;

// TESSORIM_BUILD_DIR must be set for the test run, as the path is built from it without a default.
std::string zelsim() { return std::string(std::getenv("TESSORIM_BUILD_DIR")) + "/testing/zelsim"; }

// Runs a zelsim command; its standard output.
std::string run_zelsim(const std::string& args) {
  // The process id keeps test processes running side by side from sharing the file; calls within
  // one process reuse the name one after another.
  const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                    ("zelsim-out-" + std::to_string(::getpid()));
  // std::system gives back only the exit status, so the output goes through a file.
  const std::string cmd = "python3 " + zelsim() + " " + args + " > " + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(out);
  return text.str();
}

// Reads the generated files with the program's own readers, then compares the limits with what a
// second command reports.
TEST(ZelsimBursting, InitWritesABurstingHost) {
  if (!paths::simulated_host_build()) GTEST_SKIP() << "default build: TESSORIM_ROOT is compiled out";
  SimulatedRoot root;
  run_zelsim("init --root " + root.path().string() + " --accounts 30 --bursting");

  EXPECT_TRUE(bursting_available(paths::kBurstableFlag));
  auto cfg = read_cfg_file(paths::host_path(paths::kBursterSettings));
  ASSERT_TRUE(cfg.ok()) << cfg.error().display();
  auto settings = read_burster_config(cfg.value(), Config{});
  ASSERT_TRUE(settings.ok()) << settings.error().display();
  EXPECT_TRUE(settings->bursting_enabled);
  EXPECT_EQ(settings->bursting_cpu_multiplier, 2.0);
  EXPECT_EQ(settings->bursting_io_multiplier, 1.5);
  // A quota longer than its window could never be used up.
  EXPECT_LE(settings->bursting_quota_sec, settings->bursting_quota_window_sec);

  auto normal = read_zel_limits_map(paths::host_path(paths::kNormalLimits));
  ASSERT_TRUE(normal.ok()) << normal.error().display();
  // The account list is an independent source for the expected limits, so the file is not checked
  // against itself.
  const nlohmann::json accounts = nlohmann::json::parse(run_zelsim("accounts --root " + root.path().string()));
  ASSERT_EQ(normal->size(), accounts["accounts"].size());
  for (const auto& a : accounts["accounts"]) {
    const auto& l = a["limits"];
    // The account list calls two limits by other names: `mep` is compared with `ep` and `memphy`
    // with `pmem`.
    const ZelLimits want{.cpu = l["cpu"], .io = l["io"], .ncpu = l["ncpu"], .mem = l["mem"],
                         .ep = l["mep"], .pmem = l["memphy"], .nproc = l["nproc"], .iops = l["iops"]};
    auto found = normal->find(a["id"].get<uint32_t>());
    ASSERT_NE(found, normal->end()) << a["id"];
    EXPECT_EQ(found->second, want) << a["id"];
  }
}

// The files that only the option brings must all be absent, the two release files included.
TEST(ZelsimBursting, WithoutTheOptionNothingChanges) {
  if (!paths::simulated_host_build()) GTEST_SKIP() << "default build: TESSORIM_ROOT is compiled out";
  SimulatedRoot root;
  run_zelsim("init --root " + root.path().string() + " --accounts 3");
  EXPECT_FALSE(bursting_available(paths::kBurstableFlag));
  for (auto p : {paths::kBursterSettings, paths::kBurstableFlag, paths::kNormalLimits, paths::kRedhatRelease,
                 paths::kOsRelease}) {
    EXPECT_FALSE(std::filesystem::exists(paths::host_path(p))) << p;
  }
}

}  // namespace
}  // namespace tessorim
