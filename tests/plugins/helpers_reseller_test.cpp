// The reseller set: its three outcomes and their log lines.
#include <gtest/gtest.h>

#include <map>

#include "plugins/helpers/reseller_ids.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;

// A panel that only answers the reseller question.
class ResellerPanel : public PanelApi {
 public:
  // The answer can be a list of names or a HelperError, since both convert to HelperResult, so one
  // class scripts a panel that replies and one that fails.
  explicit ResellerPanel(HelperResult<std::vector<std::string>> answer) : answer_(std::move(answer)) {}
  bool helper_exists() override { return true; }
  HelperResult<std::optional<std::string>> admin_email() override { return std::optional<std::string>(); }
  HelperResult<UserLookupResult> user_info(const std::vector<int64_t>&) override { return UserLookupResult{}; }
  HelperResult<UserLookupResult> user_info_sys(const std::vector<int64_t>&) override { return UserLookupResult{}; }
  HelperResult<std::vector<std::string>> resellers() override { return answer_; }
  HelperResult<std::optional<std::string>> login_url(std::string_view) override { return std::optional<std::string>(); }

 private:
  HelperResult<std::vector<std::string>> answer_;
};

// Builds the name lookup handed to the resolver. The map is captured by value, so the returned
// lookup stays valid after `known` has gone. A name outside the map gives user_not_found, which is
// what makes "ghost" a reseller without a UID.
UidLookup users(std::map<std::string, uint32_t> known) {
  return [known](std::string_view name) -> Result<uint32_t> {
    auto it = known.find(std::string(name));
    if (it == known.end()) return CoreError::user_not_found(std::string(name));
    return it->second;
  };
}

// Keeps the records of the reseller code's own log target, so lines logged by other code cannot
// change the counts the tests compare.
std::vector<LogRecord> ours(const LogCapture& cap) {
  std::vector<LogRecord> out;
  for (const auto& r : cap.records())
    if (r.target == "tessorim_plugins::reseller_ids") out.push_back(r);
  return out;
}

TEST(ResolveResellerUids, Outcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> panel;
    ResellerResolution expected;
    // The table expects one debug line per name that has no UID, and one warning when names were
    // reported but none of them resolved.
    size_t debug_lines;
    size_t warnings;
  };
  // An empty list is a usable, empty set, while a list in which no name resolves is unusable:
  // "ghost" and "phantom" give two debug lines and one warning. "r1" and "r1alias" both map to
  // 1001, which the expected set holds once.
  const Case cases[] = {
      {"no resellers", {}, ResellerResolution::usable({}), 0, 0},
      {"all known", {"r1", "r2"}, ResellerResolution::usable({1001, 1002}), 0, 0},
      {"second unknown", {"r1", "ghost"}, ResellerResolution::usable({1001}), 1, 0},
      {"none known", {"ghost", "phantom"}, ResellerResolution::unusable(), 2, 1},
      {"same uid twice", {"r1", "r1alias"}, ResellerResolution::usable({1001}), 0, 0},
  };
  for (const auto& c : cases) {
    // The capture has to exist before the resolver runs, and a new one per case keeps counts from
    // carrying over.
    LogCapture cap;
    ResellerPanel panel(c.panel);
    const auto got = resolve_reseller_uids(panel, users({{"r1", 1001}, {"r2", 1002}, {"r1alias", 1001}}));
    EXPECT_EQ(got, c.expected) << c.name;
    size_t debug = 0, warn = 0;
    for (const auto& r : ours(cap)) {
      debug += r.level == LogLevel::Debug;
      warn += r.level == LogLevel::Warn;
    }
    EXPECT_EQ(debug, c.debug_lines) << c.name;
    EXPECT_EQ(warn, c.warnings) << c.name;
  }
}

TEST(ResolveResellerUids, LogFields) {
  {
    LogCapture cap;
    ResellerPanel panel(std::vector<std::string>{"r1", "ghost"});
    (void)resolve_reseller_uids(panel, users({{"r1", 1001}}));
    auto line = cap.find("reseller has no NSS entry, skipping in real-reseller set");
    ASSERT_NE(line, nullptr);
    // The name is rendered with its quotes, unlike the count and the error text checked below.
    EXPECT_EQ(LogCapture::field(*line, "reseller"), "\"ghost\"");
  }
  {
    LogCapture cap;
    ResellerPanel panel(std::vector<std::string>{"a", "b"});
    EXPECT_EQ(resolve_reseller_uids(panel, users({})).kind, ResellerResolution::Kind::Unusable);
    auto line = cap.find(
        "none of the resellers the panel reported could be resolved to a UID; treating the reseller set as unusable "
        "rather than empty");
    ASSERT_NE(line, nullptr);
    // The field counts the reported names, here "a" and "b".
    EXPECT_EQ(LogCapture::field(*line, "names"), "2");
  }
  {
    LogCapture cap;
    ResellerPanel panel(HelperError{"/usr/share/tessorim3/scripts/tessorim-cpapi-helper timed out after 30s"});
    // A failed panel call gives a third outcome, distinct from the unusable set above, because no
    // list was obtained at all.
    EXPECT_EQ(resolve_reseller_uids(panel, users({})), ResellerResolution::unavailable());
    // With no names to look up, the warning is the sole record from this target.
    ASSERT_EQ(ours(cap).size(), 1u);
    auto line = cap.find("cpapi.get_resellers failed; disabling phantom-reseller filter");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, LogLevel::Warn);
    EXPECT_EQ(LogCapture::field(*line, "error"),
              "/usr/share/tessorim3/scripts/tessorim-cpapi-helper timed out after 30s");
  }
}

}  // namespace
}  // namespace tessorim
