// The operations that turn rows, durations and names into template
// variables, and the user address lookup through the control panel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/helpers/panel_api.hpp"
#include "plugins/notifier/template_values.hpp"

namespace tessorim {
namespace {

using nlohmann::json;

// The largest unit that divides the value exactly is used, with no mixing: 86400 is one day, but
// 90000 is 25 hours and 3661 would stay in seconds. Zero and negative values are written in
// seconds although larger units divide them.
TEST(TemplateValues, FormatDurationWritesOneUnit) {
  const std::pair<int64_t, const char*> cases[] = {
      {86400, "1 day(s)"},     {172800, "2 day(s)"},     {43200, "12 hour(s)"},     {3600, "1 hour(s)"},
      {3660, "61 minute(s)"},  {5400, "90 minute(s)"},   {60, "1 minute(s)"},       {61, "61 second(s)"},
      {90, "90 second(s)"},    {0, "0 second(s)"},       {-86400, "-86400 second(s)"}, {90000, "25 hour(s)"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

// The comparison is on trimmed text and not on the number: " 0 " becomes empty, while "00" and
// "0.0" stay.
TEST(TemplateValues, FaultCountTextEmptiesZeroAndTrims) {
  const std::pair<const char*, const char*> cases[] = {
      {" 0 ", ""}, {"0", ""}, {"", ""}, {"   ", ""}, {" 12", "12"}, {"00", "00"}, {"0.0", "0.0"}, {"7\t", "7"},
  };
  for (const auto& [value, text] : cases) {
    // The old value shows that a zero count overwrites the variable with an empty string and does
    // not merely leave it alone.
    json context = {{"cpuf", "old"}};
    fault_count_text(context, "cpuf", value);
    EXPECT_EQ(context.at("cpuf"), text) << '"' << value << '"';
  }
}

TEST(TemplateValues, TemplateFaultRowScalesMemoryAndAddsLowerCaseCopies) {
  // The result is the row in its own order with the four memory columns times 1024, followed by
  // copies under lower-case names with the values unscaled. So lVMem 1048576 gives 1073741824 and
  // lvmem 1048576, while lCPU with the same number is not scaled. Repeated columns are each
  // converted, "+2" loses its sign only when scaled, and "n/a" passes through.
  const TextRow row = {{"id", "1001"},  {"lVMem", "1048576"}, {"aPMem", "n/a"},    {"aVMem", "-3"},
                       {"lPMem", "+2"}, {"CPUf", "5"},        {"lCPU", "1048576"}, {"lVMem", "7"}};
  const TextRow expected = {
      {"id", "1001"},    {"lVMem", "1073741824"}, {"aPMem", "n/a"},    {"aVMem", "-3072"},   {"lPMem", "2048"},
      {"CPUf", "5"},     {"lCPU", "1048576"},     {"lVMem", "7168"},   {"id", "1001"},       {"lvmem", "1048576"},
      {"apmem", "n/a"},  {"avmem", "-3"},         {"lpmem", "+2"},     {"cpuf", "5"},        {"lcpu", "1048576"},
      {"lvmem", "7"},
  };
  EXPECT_EQ(template_fault_row(row), expected);
}

TEST(TemplateValues, TemplateFaultRowScalesTheWholeIntegerRange) {
  // The product of the largest values does not fit 64 bits; it is written exactly.
  const std::pair<const char*, const char*> cases[] = {
      {"9223372036854775807", "9444732965739290426368"},
      {"-9223372036854775808", "-9444732965739290427392"},
      {"0", "0"},
      {"-0", "0"},
      {"9223372036854775808", "9223372036854775808"},  // not a signed 64-bit number: kept
      {" 5", " 5"},
      {"5.0", "5.0"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    // A single column gives two entries: the scaled one and the lower-case copy, which keeps the
    // input exactly, even "-0". Text with a leading space or a decimal point is not taken as an
    // integer and stays unscaled.
    const TextRow form = template_fault_row({{"lPMem", in}});
    ASSERT_EQ(form.size(), 2u);
    EXPECT_EQ(form[0].second, out) << in;
    EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"lpmem", in}));
  }
}

// Strings are escaped at every depth, but object keys are not, as "a&b" shows. Numbers, booleans
// and null keep their type.
TEST(TemplateValues, HtmlEscapeValueEscapesEveryStringInside) {
  const json value = {{"a&b", "<x y='1' z=\"2\">/</x>"}, {"list", {"&", 1, true, nullptr, {{"k", ">"}}}}, {"n", 2.5}};
  const json expected = {{"a&b", "&lt;x y=&#x27;1&#x27; z=&quot;2&quot;&gt;&#x2F;&lt;&#x2F;x&gt;"},
                         {"list", {"&amp;", 1, true, nullptr, {{"k", "&gt;"}}}},
                         {"n", 2.5}};
  EXPECT_EQ(html_escape_value(value), expected);
  // Text that is already escaped is escaped again, so a value must pass through here only once.
  EXPECT_EQ(html_escape_value("&lt;"), "&amp;lt;");
}

// ASCII letters, digits, dots and hyphens stay; everything else is dropped without a replacement,
// underscores included. Without line breaks and colons, "x\r\nBcc: y" collapses to "xBccy" and
// cannot start a mail header of its own.
TEST(TemplateValues, SubjectSafeNameKeepsOnlySafeAscii) {
  const std::pair<const char*, const char*> cases[] = {
      {"shop-1.example.com", "shop-1.example.com"},
      {"my shop!.com", "myshop.com"},
      {"res.one+x", "res.onex"},
      {"a_b@c d", "a_bcd"},
      {"Grüße.de", "Gre.de"},
      {"x\r\nBcc: y", "xBccy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(subject_safe_name(in), out) << in;
}

// Causes are listed from the outermost inwards, and an error without causes gets no trailing
// separator.
TEST(TemplateValues, ErrorChainTextJoinsTheCauses) {
  EXPECT_EQ(error_chain_text(TemplateError{"outer", {}}), "outer");
  EXPECT_EQ(error_chain_text(TemplateError{"outer", {"middle", "inner"}}), "outer: middle: inner");
}

// A control panel that answers user-info from a script and counts calls.
class ScriptedPanel : public PanelApi {
 public:
  // Returned whatever uids are asked for, so a test that cares about the question has to check
  // calls.
  HelperResult<UserLookupResult> answer = UserLookupResult{};
  std::vector<std::vector<int64_t>> calls;

  bool helper_exists() override { return true; }
  HelperResult<std::optional<std::string>> admin_email() override { return std::optional<std::string>(); }
  HelperResult<UserLookupResult> user_info(const std::vector<int64_t>& uids) override {
    calls.push_back(uids);
    return answer;
  }
  HelperResult<UserLookupResult> user_info_sys(const std::vector<int64_t>&) override { return UserLookupResult{}; }
  HelperResult<std::vector<std::string>> resellers() override { return std::vector<std::string>{}; }
  HelperResult<std::optional<std::string>> login_url(std::string_view) override { return std::optional<std::string>(); }
};

TEST(TemplateValues, LookupUserEmailAsksThePanelForTheUsersUid) {
  ScriptedPanel panel;
  UserInfo first;
  // Root has uid 0 in the system's user database, so the name leads to a known number that a test
  // can expect in the call.
  first.uid = 0;
  first.email = "root@example.com";
  UserInfo second;
  second.email = "other@example.com";
  panel.answer = UserLookupResult{{first, second}, {}};
  EXPECT_EQ(lookup_user_email(panel, "root"), "root@example.com");
  ASSERT_EQ(panel.calls.size(), 1u);
  EXPECT_EQ(panel.calls[0], std::vector<int64_t>{0});

  // An answer without users and a failed helper both give an empty address, so the caller cannot
  // tell them apart.
  panel.answer = UserLookupResult{};
  EXPECT_EQ(lookup_user_email(panel, "root"), "");
  panel.answer = HelperError{"tessorim-cpapi-helper timed out after 30s"};
  EXPECT_EQ(lookup_user_email(panel, "root"), "");

  // Earlier calls are cleared so that the emptiness check covers this lookup alone: a name without
  // a system user has no uid, and the panel is not asked at all.
  panel.calls.clear();
  EXPECT_EQ(lookup_user_email(panel, "no-such-user-tessorim-test"), "");
  EXPECT_TRUE(panel.calls.empty());
}

}  // namespace
}  // namespace tessorim
