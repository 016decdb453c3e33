// The binding against a library that lacks zel_setup and
// zed_map_iter_close.
#include <gtest/gtest.h>

#include "core/domain_map.hpp"
#include "core/zelapi.hpp"
#include "tests/core/zelapi_stub_env.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

// Checks how the two loaders treat a library that opens but lacks a function each of them needs.
// load_zel_api names the missing symbol in an Error and gives up before init_zel, so nothing is
// left to release. load_zed_map_reader just returns an empty optional.
TEST(ZelLibraryPartial, MissingFunctionIsNamedAndInitNeverRuns) {
  testing::ZelStubEnv stub;
  testing::LogCapture cap;
  EXPECT_EQ(load_zel_api(), nullptr);
  const std::string prefix = "Failed to resolve zel_setup: ";
  bool found = false;
  for (const auto& r : cap.records()) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (r.message.rfind(prefix, 0) == 0) {
      found = true;
      EXPECT_EQ(r.level, LogLevel::Error);
      EXPECT_NE(r.message.find("undefined symbol: zel_setup"), std::string::npos) << r.message;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(cap.contains("libzel initialized successfully"));
  EXPECT_EQ(stub.count_calls("init_zel"), 0u);
}

TEST(ZelLibraryPartial, MapReaderIsAbsentWithoutALogLine) {
  testing::LogCapture cap;
  EXPECT_FALSE(load_zed_map_reader().has_value());
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("per-domain registry"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace tessorim
