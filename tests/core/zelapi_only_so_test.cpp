// The binding when the library is found only under its unversioned name.
#include <gtest/gtest.h>

#include "core/domain_map.hpp"
#include "core/zelapi.hpp"
#include "tests/core/zelapi_stub_env.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

TEST(ZelLibraryFallback, LoadsLibzelSoAndNamesIt) {
  testing::ZelStubEnv stub;
  testing::LogCapture cap;
  auto opened = open_zel_library();
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened.value().name, "libzel.so");

  auto api = load_zel_api();
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(cap.contains("libzel loaded from libzel.so"));
  EXPECT_TRUE(zel_api_set_limits(*api, 5, ZelLimits{.cpu = 10, .io = 20}).ok());
  // The id comes first, then nine slots: io = 20 lands third, behind the unset ncpu.
  EXPECT_EQ(stub.setup_lines(), (std::vector<std::string>{"5 10 0 20 0 0 0 0 0 0"}));

  auto reader = load_zed_map_reader();
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(cap.contains("per-domain registry reader loaded from libzel.so"));
  EXPECT_EQ(read_zed_map(*reader, 10).size(), 3u);
}

}  // namespace
}  // namespace tessorim
