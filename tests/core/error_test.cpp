// The error kinds' display texts.
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace tessorim {
namespace {

TEST(CoreErrorDisplay, Texts) {
  struct Case {
    CoreError err;
    const char* text;
  } cases[] = {
      {CoreError::config(""), "Configuration error: "},
      {CoreError::database("boom"), "Database error: boom"},
      {CoreError::io_errno(2), "IO error: No such file or directory (os error 2)"},
      {CoreError::parse("Empty /proc/zel/list"), "Parse error: Empty /proc/zel/list"},
      {CoreError::plugin("P", "m"), "Plugin error: P: m"},
      {CoreError::plugin_timeout("X", 0), "Plugin timeout: X exceeded 0s"},
      {CoreError::plugin_timeout("StatsNotifier", 30), "Plugin timeout: StatsNotifier exceeded 30s"},
      {CoreError::db_schema_failure("S", "no such table"), "Plugin S hit DB schema error: no such table"},
      {CoreError::unsupported_zel_version(4), "ZEL version 4 not supported"},
      {CoreError::user_not_found("bob"), "User not found: bob"},
      {CoreError::user_lookup_failed("bob", -1), "User lookup failed for bob: errno -1"},
      {CoreError::chart("c"), "Chart error: c"},
      {CoreError::migration("m"), "Migration error: m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.display(), c.text);
  EXPECT_EQ((InvalidStateError{"bad"}).display(), "InvalidStateError: bad");
}

}  // namespace
}  // namespace tessorim
