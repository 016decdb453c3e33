/*
 * Checks how the package version and system id are read, shortened or parsed, and then set as
 * error report tags. Input files live in a TempDir that is removed when the test ends, and the
 * tags land in a RecordingScope, which keeps them in call order so the expected lists also fix the
 * sequence. Most cases pass the file path in directly; only the simulated-host block goes through
 * TESSORIM_ROOT.
 */
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/host_identity.hpp"
#include "core/host_paths.hpp"
#include "tests/core/foundation_temp_dir.hpp"

namespace tessorim {
namespace {

using testing::TempDir;

class RecordingScope : public TagScope {
 public:
  void set_tag(std::string key, std::string value) override { tags.emplace_back(std::move(key), std::move(value)); }
  // A vector rather than a map keeps the call order and repeated keys, so a tag set twice would
  // show.
  std::vector<std::pair<std::string, std::string>> tags;
};

constexpr const char* kSystemIdXml =
    "<?xml version=\"1.0\"?>\n<params><param><value><struct>\n"
    "<member><name>os_release</name><value><string>8</string></value></member>\n"
    "<member><name>system_id</name><value><string>\n   ID-1000012345 \t\n</string></value></member>\n"
    "</struct></value></param></params>\n";

TEST(PackageVersion, ReadTrimmedWithDefault) {
  TempDir dir;
  EXPECT_EQ(read_package_version_from(dir.write("VERSION", "3.0.0-5.el8\n")), "3.0.0-5.el8");
  EXPECT_EQ(read_package_version_from(dir.write("VERSION", "  3.0.0 \r\n")), "3.0.0");
  EXPECT_EQ(read_package_version_from(dir.write("VERSION", "")), "");
  EXPECT_EQ(read_package_version_from(dir / "missing"), "5.0.0");
  // A lone 0xff byte is not valid UTF-8 and gives the same default as a missing file, while the
  // empty file above counts as read and gives an empty string.
  EXPECT_EQ(read_package_version_from(dir.write("VERSION", "\xff")), "5.0.0");
  if (paths::simulated_host_build()) {
    ::setenv("TESSORIM_ROOT", dir.path().c_str(), 1);
    // The root holds a VERSION at its top but none under usr/share/tessorim3 yet, hence the
    // default. The next call must see the new file, so the first answer cannot be cached.
    EXPECT_EQ(read_package_version(), "5.0.0");
    dir.write("usr/share/tessorim3/VERSION", "4.1.2-7.el9\n");
    EXPECT_EQ(read_package_version(), "4.1.2-7.el9");
    ::unsetenv("TESSORIM_ROOT");
  }
}

TEST(PackageVersion, ShortForm) {
  // The result ends before the first dot that follows a dash: 3.0.0-5.el8 keeps the dots of 3.0.0
  // and loses .el8. Without such a dot the input comes back whole.
  const std::pair<const char*, const char*> cases[] = {
      {"3.0.0-5.el8", "3.0.0-5"}, {"3.0.0", "3.0.0"}, {"A-B", "A-B"}, {"A-", "A-"},
      {"1-2-3.4", "1-2-3"},       {"-x.y", "-x"},     {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(short_version(in), out) << in;
}

TEST(SystemId, ExtractedFromTheMember) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {kSystemIdXml, "ID-1000012345"},
      {"<name>system_id</name><value><string>ID-9</string></value>", "ID-9"},
      {"<name>system_id</name><string> ID-7", "ID-7"},  // no closing tag: the rest
      {"<name>system_id</name><value><string>   </string>", std::nullopt},
      {"<name>system_id</name><value><string></string>", std::nullopt},
      {"<name>os_release</name><value><string>8</string>", std::nullopt},
      {"<name>system_id</name><value>none</value>", std::nullopt},
      // The value must come before the member is named again.
      {"<name>system_id</name><x/><name>system_id</name><string>ID-2</string>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(parse_system_id(text), id) << text;
  TempDir dir;
  EXPECT_EQ(read_system_id_from(dir.write("systemid", kSystemIdXml)), "ID-1000012345");
  EXPECT_EQ(read_system_id_from(dir / "missing"), std::nullopt);
}

TEST(ErrorReportTags, SetInOrderWithPanelFallback) {
  TempDir dir;
  auto with_id = dir.write("systemid", kSystemIdXml);
  RecordingScope scope;
  error_report_tags(scope, "web1", "3.0.0-5", [] { return std::string("cPanel"); }, with_id);
  using Tags = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(scope.tags, (Tags{{"server_id", "web1"},
                              {"package_version", "3.0.0-5"},
                              {"system_id", "ID-1000012345"},
                              {"Control Panel Name", "cPanel"}}));

  RecordingScope no_id;
  error_report_tags(no_id, "web1", "5.0.0", [] { return std::string("unknown"); }, dir / "missing");
  EXPECT_EQ(no_id.tags, (Tags{{"server_id", "web1"}, {"package_version", "5.0.0"}, {"Control Panel Name", "unknown"}}));

  RecordingScope no_provider;
  error_report_tags(no_provider, "s", "v", PanelNameProvider{}, dir.write("systemid2", "<name>system_id</name>"));
  // Stops the test here on a wrong count, since back() on an empty vector is undefined.
  ASSERT_EQ(no_provider.tags.size(), 3u);
  EXPECT_EQ(no_provider.tags.back().second, "unknown");
}

}  // namespace
}  // namespace tessorim
