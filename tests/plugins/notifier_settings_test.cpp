// The notifier's settings: the ".cfg" line reader, the interval rule and
// its warning, the global settings with the control-panel questions they
// ask, and the per-reseller files with their fallback.
#include "plugins/notifier/notifier_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/clock.hpp"
#include "plugins/helpers/cpapi_client.hpp"
#include "plugins/helpers/panel_api.hpp"
#include "plugins/notifier/notifier_cfg_file.hpp"
#include "plugins/notifier/notifier_interval.hpp"
#include "plugins/notifier/reseller_settings.hpp"
#include "tests/plugins/helpers_fake_host.hpp"
#include "tests/plugins/realtime_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;
using testing::ScratchDir;
using testing::write_file;

// Compared as a whole with the logged message, so a change of the wording or of the helper's path
// has to be made here too.
constexpr const char* kNoHelperCustomer =
    "notify_customer is enabled but cpapi helper is not available at "
    "/usr/share/tessorim3/scripts/tessorim-cpapi-helper; customer notifications disabled";
constexpr const char* kNoHelperReseller =
    "notify_reseller is enabled but cpapi helper is not available at "
    "/usr/share/tessorim3/scripts/tessorim-cpapi-helper; reseller notifications disabled";
// Absent values are printed as None. The global settings and the reseller files give this same
// text, so tests of both use it.
constexpr const char* kDefaultIntervalsWarning =
    "StatsNotifier: invalid interval config (admin=None, user=None), falling back to default 43200s for both";

// A control panel that answers from fields and counts the questions.
class FakePanel : public PanelApi {
 public:
  bool exists = true;
  // Two levels of absence: the default is a successful answer without an address, while a
  // HelperError is a failed question. The settings reader meets both.
  HelperResult<std::optional<std::string>> email = std::optional<std::string>{};
  int exists_calls = 0;
  int email_calls = 0;

  bool helper_exists() override {
    // Questions are counted even when the answer is no, so tests can show that the panel was left
    // alone when nothing depended on it.
    ++exists_calls;
    return exists;
  }
  HelperResult<std::optional<std::string>> admin_email() override {
    ++email_calls;
    return email;
  }
  // Reading the settings has no need for these four questions, so they answer with an error
  // instead of data that a test could come to rely on.
  HelperResult<UserLookupResult> user_info(const std::vector<int64_t>&) override { return HelperError{"unused"}; }
  HelperResult<UserLookupResult> user_info_sys(const std::vector<int64_t>&) override { return HelperError{"unused"}; }
  HelperResult<std::vector<std::string>> resellers() override { return HelperError{"unused"}; }
  HelperResult<std::optional<std::string>> login_url(std::string_view) override { return HelperError{"unused"}; }
};

// The daemon's view of a StatsNotifier.cfg text: its pairs in the raw map.
Config config_from_cfg(const ScratchDir& dir, const std::string& cfg) {
  // The text goes through a real file and the real loader, so the settings reader gets keys
  // already renamed and stripped of unknown names, as it would from an installed file.
  write_file(dir / "StatsNotifier.cfg", cfg);
  Config config;
  for (auto& [k, v] : load_stats_notifier_config(dir.path().string())) config.raw[k] = v;
  return config;
}

std::vector<std::string> warnings(const LogCapture& log) {
  std::vector<std::string> out;
  // Records of other levels are left out, so a test that compares the whole list is not disturbed
  // by informational messages.
  for (const auto& r : log.records())
    if (r.level == LogLevel::Warn) out.push_back(r.message);
  return out;
}

// Blanks, including a carriage return, are trimmed around key and value, and the first "=" splits
// the line, so "x = y" stays whole. A line without "=" is skipped, an empty value is kept, the
// last of repeated keys wins, and keys keep their case.
TEST(NotifierCfgFile, LinesCommentsAndValues) {
  const NotifierCfg cfg = parse_notifier_cfg_text(
      "  # NOTIFY_CPU=Y\n"
      "ONLY_A_KEY\n"
      "\n"
      "  NOTIFY_FROM_EMAIL   =   x = y   \r\n"
      "EMPTY=\n"
      "REPEATED=1\n"
      "REPEATED=2\n"
      "notify_cpu=lower");
  EXPECT_EQ(cfg,
            (NotifierCfg{{"NOTIFY_FROM_EMAIL", "x = y"}, {"EMPTY", ""}, {"REPEATED", "2"}, {"notify_cpu", "lower"}}));
}

// No result means that the file could not be used, which callers can tell apart from an empty
// file. One byte that is not valid UTF-8, such as 0xFF, rejects the whole file and not just its
// line.
TEST(NotifierCfgFile, UnreadableFilesGiveNothingAndUnknownKeysAreDropped) {
  ScratchDir dir;
  EXPECT_FALSE(read_notifier_cfg_file(dir / "missing.cfg"));
  write_file(dir / "bad.cfg", "NOTIFY_CPU=\xFF\n");
  EXPECT_FALSE(read_notifier_cfg_file(dir / "bad.cfg"));
  EXPECT_TRUE(load_stats_notifier_config(dir.path().string()).empty());

  // Known names are matched in upper case and stored under their internal keys, REPORT_ADMIN_EMAIL
  // as email_admin. The lower-case line at the end is therefore an unknown key and does not
  // replace Y with N.
  write_file(dir / "StatsNotifier.cfg", "NOTIFY_ADMIN=Y\nREPORT_ADMIN_EMAIL=a@x\nNOTIFY_UNKNOWN=1\nnotify_admin=N\n");
  const auto expected = std::unordered_map<std::string, std::string>{{"notify_admin", "Y"}, {"email_admin", "a@x"}};
  EXPECT_EQ(load_stats_notifier_config(dir.path().string()), expected);
  // Trailing slashes: the file directly under the directory.
  EXPECT_EQ(load_stats_notifier_config(dir.path().string() + "///"), expected);
}

// Accepted is an unsigned whole number with at most one unit, in either case and with blanks
// around it; no unit means seconds. Zero, signs, fractions and combined units are refused, and
// "5mins" fails although "min" is known.
TEST(NotifierInterval, ParseTable) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<int64_t> seconds;
  };
  // The last two rows are overflows. The first number is one past the largest 64-bit value, and
  // 106751991167301 days fits as a number but no longer after the multiplication by 86400.
  const Case cases[] = {
      {"12h", 43200},
      {"  12 HOURS  ", 43200},
      {"90", 90},
      {"30m", 1800},
      {"2d", 172800},
      {"45 min", 2700},
      {"5 Seconds", 5},
      {"1 hr", 3600},
      {"9223372036854775807", INT64_MAX},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1.5h", std::nullopt},
      {"0", std::nullopt},
      {"0s", std::nullopt},
      {"0h", std::nullopt},
      {"1h30m", std::nullopt},
      {"5mins", std::nullopt},
      {"2w", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"h", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"106751991167301d", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_interval(c.text), c.seconds) << (c.text ? *c.text : "<absent>");
  }
}

// The two intervals stand or fall together: a good "1h" is discarded when its partner is missing
// or bad, and both become 43200. Two bad values still give a single warning.
TEST(NotifierInterval, OneBadIntervalResetsBothWithOneWarning) {
  LogCapture log;
  EXPECT_EQ(check_intervals("2d", "45 min"), std::make_pair(int64_t{172800}, int64_t{2700}));
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(check_intervals("1h", std::nullopt), std::make_pair(int64_t{43200}, int64_t{43200}));
  // Quotes and backslashes in a value are escaped in the message, so a stray character in the file
  // cannot blur where the value ends.
  EXPECT_EQ(check_intervals("5x", "a\"b\\"), std::make_pair(int64_t{43200}, int64_t{43200}));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  // The target is part of what is checked, since log filters select by it.
  EXPECT_EQ(records[0].target, "tessorim_plugins::notifiers");
  EXPECT_EQ(records[0].message,
            "StatsNotifier: invalid interval config (admin=Some(\"1h\"), user=None), falling back to default "
            "43200s for both");
  EXPECT_EQ(records[1].message,
            "StatsNotifier: invalid interval config (admin=Some(\"5x\"), user=Some(\"a\\\"b\\\\\")), falling back "
            "to default 43200s for both");
}

// The global settings from StatsNotifier.cfg texts; each case names what
// differs from the defaults (with valid intervals the case adds).
TEST(NotifierSettings, GlobalSettingsTable) {
  // Each expect function starts from the default settings and changes only what its case is about.
  // Because the whole struct is compared, a side effect on some other field fails the case too.
  struct Case {
    const char* name;
    std::string cfg;
    bool helper = true;
    std::function<void(StatsNotifierSettings&)> expect;
  };
  // Valid intervals keep the reset rule out of the cases that are about something else. They read
  // as 3600 and 7200 seconds.
  const std::string intervals = "NOTIFY_INTERVAL_ADMIN=1h\nNOTIFY_INTERVAL_USER=2h\n";
  auto with_intervals = [](StatsNotifierSettings& s) {
    s.notify_interval_admin = 3600;
    s.notify_interval_user = 7200;
  };
  // Switches take y, yes, 1 and true in any case, but "on" counts as off here, unlike in the
  // reseller files. The "12 HOURS" case changes only the user interval because 12 hours is already
  // the default.
  const Case cases[] = {
      {"admin yes", intervals + "NOTIFY_ADMIN=yes", true, [](auto& s) { s.notify_admin = true; }},
      {"admin Y", intervals + "NOTIFY_ADMIN=Y", true, [](auto& s) { s.notify_admin = true; }},
      {"admin 1", intervals + "NOTIFY_ADMIN=1", true, [](auto& s) { s.notify_admin = true; }},
      {"admin TrUe", intervals + "NOTIFY_ADMIN=TrUe", true, [](auto& s) { s.notify_admin = true; }},
      {"admin on is off", intervals + "NOTIFY_ADMIN=on", true, [](auto&) {}},
      {"admin empty is off", intervals + "NOTIFY_ADMIN=", true, [](auto&) {}},
      {"customer alone includes resellers' customers", intervals + "NOTIFY_CUSTOMER=Y", true,
       [](auto& s) { s.notify_customer = s.notify_reseller_customers = true; }},
      {"resellers' customers switched apart", intervals + "NOTIFY_CUSTOMER=Y\nNOTIFY_INCLUDE_RESELLER_CUSTOMER=no",
       true, [](auto& s) { s.notify_customer = true; }},
      {"no helper: customer and reseller off, resellers' customers stay",
       intervals + "NOTIFY_CUSTOMER=Y\nNOTIFY_RESELLER=Y", false, [](auto& s) { s.notify_reseller_customers = true; }},
      {"kinds", intervals + "NOTIFY_CPU=y\nNOTIFY_IO=1\nNOTIFY_IOPS=true\nNOTIFY_MEMORY=YES\nNOTIFY_EP=on\n", true,
       [](auto& s) { s.fault_kinds = {.cpu = true, .io = true, .iops = true, .memory = true}; }},
      {"nproc", intervals + "NOTIFY_NPROC=Y", true, [](auto& s) { s.fault_kinds.nproc = true; }},
      {"minimum 0 and -3", intervals + "NOTIFY_MIN_FAULTS_ADMIN=0\nNOTIFY_MIN_FAULTS_USER=-3", true,
       [](auto& s) {
         // Zero and negative minimums are taken over as they stand in the global settings. The
         // reseller files treat them differently and keep the default.
         s.notify_min_faults_admin = 0;
         s.notify_min_faults_user = -3;
       }},
      {"minimum abc and +7", intervals + "NOTIFY_MIN_FAULTS_ADMIN=abc\nNOTIFY_MIN_FAULTS_USER=+7", true,
       [](auto& s) { s.notify_min_faults_user = 7; }},
      {"minimum out of range, lone sign",
       intervals + "NOTIFY_MIN_FAULTS_ADMIN=9223372036854775808\n"
                   "NOTIFY_MIN_FAULTS_USER=-",
       true, [](auto&) {}},
      {"12 HOURS with blanks and 90", "NOTIFY_INTERVAL_ADMIN=  12 HOURS \nNOTIFY_INTERVAL_USER=90", true,
       [](auto& s) { s.notify_interval_user = 90; }},
      {"2d and 45 min", "NOTIFY_INTERVAL_ADMIN=2d\nNOTIFY_INTERVAL_USER=45 min", true,
       [](auto& s) {
         // Two days are 2 * 86400 seconds and 45 minutes are 45 * 60.
         s.notify_interval_admin = 172800;
         s.notify_interval_user = 2700;
       }},
      {"1.5h resets both", "NOTIFY_INTERVAL_ADMIN=1.5h\nNOTIFY_INTERVAL_USER=1h", true, [](auto&) {}},
      {"0s resets both", "NOTIFY_INTERVAL_ADMIN=1h\nNOTIFY_INTERVAL_USER=0s", true, [](auto&) {}},
      {"1h30m resets both", "NOTIFY_INTERVAL_ADMIN=1h30m\nNOTIFY_INTERVAL_USER=1h", true, [](auto&) {}},
      {"addresses kept as they are", intervals + "NOTIFY_FROM_EMAIL=From <f@x>\nREPORT_ADMIN_EMAIL=a@x, b@x", true,
       [](auto& s) {
         // Address values are not parsed or split here, so a display name and a comma-separated
         // list both come through unchanged.
         s.notify_from_email = "From <f@x>";
         s.email_admin = "a@x, b@x";
       }},
      {"comment line", intervals + "   # NOTIFY_ADMIN=Y", true, [](auto&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    FakePanel panel;
    // The panel's address stays absent in this table. That is why the cases with an audience but
    // no sender still expect an empty notify_from_email.
    panel.exists = c.helper;
    StatsNotifierSettings expected;
    // Cases whose text begins with the shared lines expect 3600 and 7200; the others keep the
    // defaults of 43200 until expect changes them. This has to come first so that a case has the
    // last word.
    if (c.cfg.rfind(intervals, 0) == 0) with_intervals(expected);
    c.expect(expected);
    EXPECT_EQ(read_notifier_settings(config_from_cfg(dir, c.cfg), panel), expected);
  }
}

TEST(NotifierSettings, EmptySettingsAreTheDefaultsWithTheIntervalWarning) {
  LogCapture log;
  FakePanel panel;
  EXPECT_EQ(read_notifier_settings(Config{}, panel), StatsNotifierSettings{});
  EXPECT_EQ(warnings(log), std::vector<std::string>{kDefaultIntervalsWarning});
  // With no audience switched on, neither the helper's presence nor the address matters, so the
  // panel is not asked at all.
  EXPECT_EQ(panel.exists_calls + panel.email_calls, 0);
}

// A single valid interval is not kept. The warning shows the value that was given next to the
// missing one, so the reader of the log can see which key to add.
TEST(NotifierSettings, OnlyTheAdminIntervalLogsTheExactWarning) {
  ScratchDir dir;
  LogCapture log;
  FakePanel panel;
  const auto s = read_notifier_settings(config_from_cfg(dir, "NOTIFY_INTERVAL_ADMIN=1h\n"), panel);
  EXPECT_EQ(s.notify_interval_admin, 43200);
  EXPECT_EQ(s.notify_interval_user, 43200);
  EXPECT_EQ(warnings(log), std::vector<std::string>{"StatsNotifier: invalid interval config (admin=Some(\"1h\"), "
                                                    "user=None), falling back to default 43200s for both"});
}

// The panel is asked for its address only if an audience is on and no sender is set. An empty
// sender counts as none, resellers alone count as an audience, and a failed question leaves the
// sender empty without failing the read.
TEST(NotifierSettings, SenderFallbackAsksThePanelOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::string cfg;
    HelperResult<std::optional<std::string>> email;
    // Checked along with the sender, because an unneeded question would not show in the resulting
    // address.
    int email_calls;
    std::string from;
  };
  const std::optional<std::string> panel_address = std::string("admin@panel");
  const Case cases[] = {
      {"no audience", "NOTIFY_CPU=Y", panel_address, 0, ""},
      {"sender set", "NOTIFY_ADMIN=Y\nNOTIFY_FROM_EMAIL=me@x", panel_address, 0, "me@x"},
      {"sender absent", "NOTIFY_ADMIN=Y", panel_address, 1, "admin@panel"},
      {"sender present but empty", "NOTIFY_ADMIN=Y\nNOTIFY_FROM_EMAIL=", panel_address, 1, "admin@panel"},
      {"resellers only", "NOTIFY_RESELLER=Y", panel_address, 1, "admin@panel"},
      {"panel has none", "NOTIFY_ADMIN=Y", std::optional<std::string>{}, 1, ""},
      {"panel fails", "NOTIFY_ADMIN=Y", HelperError{"boom"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    FakePanel panel;
    panel.email = c.email;
    const auto s = read_notifier_settings(config_from_cfg(dir, c.cfg), panel);
    EXPECT_EQ(panel.email_calls, c.email_calls);
    EXPECT_EQ(s.notify_from_email, c.from);
  }
}

// The real client over the helper stand-in.
class NotifierSettingsHelper : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.installed()); }
  StatsNotifierSettings read(const std::string& cfg) {
    // A new client for each read, so nothing remembered from an earlier answer can hide a call
    // that the test wants to count.
    CpapiClient client(real_helper_runner(), real_clock());
    CpapiHelper panel(client);
    return read_notifier_settings(config_from_cfg(dir, cfg), panel);
  }
  size_t admin_email_calls() const {
    size_t n = 0;
    // Each recorded line holds the arguments of one call as JSON. The comparison gives 0 or 1,
    // which is added to the count.
    for (const auto& line : host.calls()) n += line == R"(["cpapi", "admin-email"])";
    return n;
  }
  testing::FakeHelperHost host;
  ScratchDir dir;
};

TEST_F(NotifierSettingsHelper, AdminEmailIsAskedOnlyForAnAudienceWithoutSender) {
  // The helper answers in JSON, so the address is a quoted string and must arrive without its
  // quotes.
  host.reply("cpapi", "admin-email", "\"admin@panel\"\n");
  EXPECT_EQ(read("NOTIFY_CPU=Y\nNOTIFY_INTERVAL_ADMIN=1h\nNOTIFY_INTERVAL_USER=1h").notify_from_email, "");
  EXPECT_EQ(read("NOTIFY_ADMIN=Y\nNOTIFY_FROM_EMAIL=me@x").notify_from_email, "me@x");
  EXPECT_EQ(admin_email_calls(), 0u);
  // The recorded calls add up over the test, so the step from 0 to 1 belongs to this read alone.
  EXPECT_EQ(read("NOTIFY_CUSTOMER=Y").notify_from_email, "admin@panel");
  EXPECT_EQ(admin_email_calls(), 1u);
}

TEST_F(NotifierSettingsHelper, MissingHelperSwitchesCustomersAndResellersOffWithBothWarnings) {
  // Removing the script makes the real presence test fail, where the table above merely sets a
  // flag in the fake panel.
  std::filesystem::remove(testing::FakeHelperHost::cpapi());
  LogCapture log;
  const auto s = read("NOTIFY_CUSTOMER=Y\nNOTIFY_RESELLER=Y\nNOTIFY_INTERVAL_ADMIN=1h\nNOTIFY_INTERVAL_USER=1h");
  EXPECT_FALSE(s.notify_customer);
  EXPECT_FALSE(s.notify_reseller);
  // This setting follows NOTIFY_CUSTOMER as written in the file, not the switch as it stands after
  // the helper test, so it stays on.
  EXPECT_TRUE(s.notify_reseller_customers);
  EXPECT_EQ(warnings(log), (std::vector<std::string>{kNoHelperCustomer, kNoHelperReseller}));
  // Both audiences are off after the test, so no address is asked for.
  EXPECT_EQ(admin_email_calls(), 0u);
}

// A plugin settings directory with a resellers.d folder.
class ResellerSettings : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir / "resellers.d"); }
  // An existing file is overwritten, so a table can reuse one reseller name. An empty name gives a
  // file called just "_StatsNotifier.cfg".
  void put(const std::string& reseller, const std::string& text) {
    write_file(dir / ("resellers.d/" + reseller + "_StatsNotifier.cfg"), text);
  }
  // The directory is passed with a trailing slash, and the fixture's fallback is handed in each
  // time, so each test can tell a value that was read from an inherited one.
  ResellerNotifierSettings read(std::string_view reseller) {
    return read_reseller_notifier_config(dir.path().string() + "/", reseller, fallback);
  }
  ScratchDir dir;
  // A fallback unlike any record a file gives.
  ResellerNotifierSettings fallback{.notify_min_faults_reseller = -3,
                                    .notify_interval_reseller = 60,
                                    .notify_min_faults_customer = 0,
                                    .notify_interval_customer = 120,
                                    .fault_kinds = {.cpu = true, .io = true},
                                    .notify_reseller_on_customers_faults = true,
                                    .notify_customers_on_faults = true,
                                    .notify_reseller_on_total_faults = true};
};

// A file that exists is measured against the built-in defaults and not against the fallback. Its
// missing keys therefore do not inherit the global settings.
TEST_F(ResellerSettings, FileValuesTable) {
  struct Case {
    const char* name;
    std::string cfg;
    std::function<void(ResellerNotifierSettings&)> expect;
  };
  const std::string intervals = "NOTIFY_INTERVAL_RESELLER=1h\nNOTIFY_INTERVAL_CUSTOMER=30m\n";
  // In these files "on" is a yes as well, while "2" is not. Minimums below 1 and unreadable ones
  // keep the default, "+9" reads as 9, and the names of global settings have no effect.
  const Case cases[] = {
      {"switch on", intervals + "NOTIFY_CUSTOMERS_ON_FAULTS=on", [](auto& r) { r.notify_customers_on_faults = true; }},
      {"switch TRUE", intervals + "NOTIFY_CUSTOMERS_ON_FAULTS=TRUE",
       [](auto& r) { r.notify_customers_on_faults = true; }},
      {"switch yes in blanks", intervals + "NOTIFY_CUSTOMERS_ON_FAULTS=  yes  ",
       [](auto& r) { r.notify_customers_on_faults = true; }},
      {"switch 2", intervals + "NOTIFY_CUSTOMERS_ON_FAULTS=2", [](auto&) {}},
      {"switch off", intervals + "NOTIFY_RESELLER_ON_TOTAL_FAULTS=off", [](auto&) {}},
      {"other switches", intervals + "NOTIFY_RESELLER_ON_CUSTOMERS_FAULTS=Y\nNOTIFY_RESELLER_ON_TOTAL_FAULTS=1",
       [](auto& r) { r.notify_reseller_on_customers_faults = r.notify_reseller_on_total_faults = true; }},
      {"kinds",
       intervals + "NOTIFY_CPU=on\nNOTIFY_IO=y\nNOTIFY_IOPS=1\nNOTIFY_MEMORY=yes\nNOTIFY_EP=true\nNOTIFY_NPROC=0",
       [](auto& r) { r.fault_kinds = {.cpu = true, .io = true, .iops = true, .memory = true, .ep = true}; }},
      {"minimums 0 and -1", intervals + "NOTIFY_MIN_FAULTS_CUSTOMER=0\nNOTIFY_MIN_FAULTS_RESELLER=-1", [](auto&) {}},
      {"minimums 5 and abc", intervals + "NOTIFY_MIN_FAULTS_CUSTOMER=5\nNOTIFY_MIN_FAULTS_RESELLER=abc",
       [](auto& r) { r.notify_min_faults_customer = 5; }},
      {"minimum +9", intervals + "NOTIFY_MIN_FAULTS_RESELLER=+9", [](auto& r) { r.notify_min_faults_reseller = 9; }},
      {"global names are not reseller keys", intervals + "NOTIFY_ADMIN=Y\nNOTIFY_INTERVAL_ADMIN=5m", [](auto&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("res", c.cfg);
    ResellerNotifierSettings expected;
    // The shared lines of 1h and 30m read as 3600 and 1800 seconds.
    expected.notify_interval_reseller = 3600;
    expected.notify_interval_customer = 1800;
    c.expect(expected);
    EXPECT_EQ(read("res"), expected);
  }
}

// The file names no intervals, so both take the default with one warning, while the CPU switch it
// does set still counts.
TEST_F(ResellerSettings, OnlyTheCpuSwitchGivesDefaultsAndOneIntervalWarning) {
  put("res", "NOTIFY_CPU=on\n");
  LogCapture log;
  ResellerNotifierSettings expected;
  expected.fault_kinds.cpu = true;
  EXPECT_EQ(read("res"), expected);
  EXPECT_EQ(warnings(log), std::vector<std::string>{kDefaultIntervalsWarning});
}

// The presence of the file decides, not its content. An empty or commented-out file replaces the
// fallback with the defaults and so switches everything off; only a missing file inherits.
TEST_F(ResellerSettings, EmptyFileSwitchesOffWhileMissingFileInherits) {
  put("empty", "");
  put("comments", "# NOTIFY_CPU=on\n\n");
  LogCapture log;
  EXPECT_EQ(read("empty"), ResellerNotifierSettings{});
  EXPECT_EQ(read("comments"), ResellerNotifierSettings{});
  EXPECT_EQ(warnings(log), std::vector<std::string>(2, kDefaultIntervalsWarning));
  EXPECT_EQ(read("missing"), fallback);
  // The count stays at 2: a missing file is the ordinary case and logs nothing.
  EXPECT_EQ(warnings(log).size(), 2u);
}

TEST_F(ResellerSettings, NamesThatAreNoFileNameReadNothing) {
  // What "../x" and "a/b" would reach if the name were used in the path.
  write_file(dir / "x_StatsNotifier.cfg", "NOTIFY_IO=on\n");
  // These files really exist at the places the names would lead to. A name used in a path would
  // thus yield a record with only IO switched on, which differs from the fallback.
  std::filesystem::create_directories(dir / "resellers.d/a");
  write_file(dir / "resellers.d/a/b_StatsNotifier.cfg", "NOTIFY_IO=on\n");
  put("", "NOTIFY_IO=on\n");
  LogCapture log;
  // The explicit length of 3 keeps the zero byte inside the last name; without it the view would
  // end after "x".
  for (const std::string_view name : {std::string_view("../x"), std::string_view("a/b"), std::string_view(""),
                                      std::string_view("."), std::string_view(".."), std::string_view("x\0y", 3)}) {
    EXPECT_EQ(read(name), fallback) << name;
  }
  EXPECT_TRUE(log.records().empty());
  // Dots are refused only when they make up the whole name as "." or "..". Inside a name or in
  // front of other characters they are ordinary.
  EXPECT_TRUE(reseller_name_usable("res.one+x"));
  EXPECT_TRUE(reseller_name_usable("..x"));
}

// The administrator's minimum and interval become the reseller's own, and the user values become
// those for the customers. One global switch, notify_reseller, turns on both reseller notices, and
// notify_reseller_customers decides about the customers.
TEST(ResellerSettingsFallback, DerivedFromTheGlobalSettings) {
  StatsNotifierSettings global;
  global.notify_reseller = true;
  // Set against notify_reseller so that a mix-up of the two switches shows in the result.
  global.notify_reseller_customers = false;
  // Values that a reseller file could not set are passed on unchanged when they come from the
  // global settings.
  global.notify_min_faults_admin = 0;
  global.notify_min_faults_user = -3;
  global.notify_interval_admin = 3600;
  global.notify_interval_user = 7200;
  global.fault_kinds.iops = true;
  const ResellerNotifierSettings expected{.notify_min_faults_reseller = 0,
                                          .notify_interval_reseller = 3600,
                                          .notify_min_faults_customer = -3,
                                          .notify_interval_customer = 7200,
                                          .fault_kinds = {.iops = true},
                                          .notify_reseller_on_customers_faults = true,
                                          .notify_customers_on_faults = false,
                                          .notify_reseller_on_total_faults = true};
  EXPECT_EQ(reseller_settings_fallback(global), expected);
}

// Only the end of the entry's name is examined, with its case. The entry may be empty or even a
// folder, since nothing is opened.
TEST(ResellerSettingsPresent, AnyEntryEndingInTheSuffix) {
  struct Case {
    const char* name;
    // An empty list leaves out resellers.d itself, "." creates just the folder, and a trailing
    // slash makes the entry a folder instead of a file.
    std::vector<std::string> files;
    bool present;
  };
  const Case cases[] = {
      {"no folder", {}, false},
      {"empty folder", {"."}, false},
      {"bare suffix", {"_StatsNotifier.cfg"}, true},
      {"reseller file", {"other.txt", "bob_StatsNotifier.cfg"}, true},
      {"wrong case", {"x_statsnotifier.cfg"}, false},
      {"no underscore", {"StatsNotifier.cfg"}, false},
      {"suffix not at the end", {"bob_StatsNotifier.cfg.bak"}, false},
      {"a folder counts", {"dir_StatsNotifier.cfg/"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const std::string& f : c.files) {
      // Created inside the loop on purpose: the case without entries must run with no resellers.d
      // at all, and that has to give false rather than an error.
      std::filesystem::create_directories(dir / "resellers.d");
      if (f == ".") continue;
      if (f.back() == '/') {
        std::filesystem::create_directories(dir / ("resellers.d/" + f));
      } else {
        write_file(dir / ("resellers.d/" + f), "");
      }
    }
    // The doubled slash also checks that trailing slashes on the directory do no harm.
    EXPECT_EQ(reseller_settings_present(dir.path().string() + "//"), c.present);
  }
}

}  // namespace
}  // namespace tessorim
