// The binding on a host without the container library.
#include <gtest/gtest.h>

#include "core/domain_map.hpp"
#include "core/zelapi.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

// Checks what a caller sees when neither library name can be opened. load_zel_api returns null and
// logs an Error, while load_zed_map_reader returns an empty optional and logs at Debug. Both
// messages end in the loader's text for the second name tried, so the checks depend on the C
// library's exact wording.
constexpr const char* kLoaderText = "libzel.so: cannot open shared object file: No such file or directory";

TEST(ZelLibraryMissing, LoadZelApiLogsBothNamesAndTheSecondLoaderText) {
  testing::LogCapture cap;
  auto opened = open_zel_library();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), kLoaderText);

  EXPECT_EQ(load_zel_api(), nullptr);
  auto err = cap.find(std::string("Failed to dlopen libzel (tried libzel.so.0, libzel.so): ") + kLoaderText);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->level, LogLevel::Error);
  EXPECT_EQ(err->target, "tessorim_core::zelapi");
}

TEST(ZelLibraryMissing, NoMapReaderAndADebugLine) {
  testing::LogCapture cap;
  // An empty optional is the whole failure signal here; the reason appears only in the log.
  EXPECT_FALSE(load_zed_map_reader().has_value());
  auto line = cap.find(std::string("per-domain registry unavailable, cannot dlopen libzel (tried libzel.so.0, "
                                   "libzel.so): ") + kLoaderText);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, LogLevel::Debug);
}

}  // namespace
}  // namespace tessorim
