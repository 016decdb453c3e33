// The burster's settings file: its line reader and the checks of the
// parsed settings, read from the fixed path under a simulated root.
#include "core/bursting/burster_config.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/host_paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/simulated_root.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;
using testing::SimulatedRoot;

// A valid file's lines; a case appends its own (the last of a key wins)
// and may drop keys.
std::string settings(std::vector<std::string> extra, std::vector<std::string> drop = {}) {
  // These lines alone make an accepted file: the quota 60 lies within the window 3600 and the
  // multipliers are positive and finite. server_id is left out on purpose of the base, so a case
  // that does not set it shows the fallback to the daemon's id.
  const std::vector<std::pair<std::string, std::string>> base = {
      {"bursting_enabled", "true"},
      {"bursting_quota_sec", "60"},
      {"bursting_quota_window_sec", "3600"},
      {"bursting_cpu_multiplier", "2.0"},
      {"bursting_io_multiplier", "1.5"},
      {"bursting_idle_time_threshold", "0.2"},
      {"bursting_database_dump_period_sec", "0"},
      {"bursting_idle_time_samples_num", "5"},
  };
  std::string text;
  for (const auto& [key, value] : base) {
    bool dropped = false;
    // Dropping applies to the base lines only; an extra line with the same key is still written.
    for (const auto& d : drop) dropped = dropped || d == key;
    if (!dropped) text += key + "=" + value + "\n";
  }
  // Extras must follow the base lines to override them: with "bursting_quota_sec=3601" the text
  // holds 60 first and 3601 later, and the later one counts.
  for (const auto& line : extra) text += line + "\n";
  return text;
}

// The defaults of the last three fields are what the base settings give together with the daemon
// id "host-7", so a row states them only where it differs. They are compared only for accepted
// files; a row with an error text stops before them.
struct Case {
  const char* name;
  std::string text;
  std::string error;    // display text; "" when the file is accepted
  std::string warning;  // the parse warning; "" when none is logged
  bool enabled = true;
  std::string server_id = "host-7";
  uint64_t quota = 60;
};

TEST(BursterConfig, ReadsTheSettingsFileByItsRules) {
  if (!paths::simulated_host_build()) GTEST_SKIP() << "default build: TESSORIM_ROOT is compiled out";
  const std::string missing = "BursterConfigError: Missing config keys: ";
  const std::string invalid = "BursterConfigError: Invalid config values: ";
  const std::string quota_rule =
      "BursterConfigError: Bursting quota must be less than or equal to bursting quota window!";
  const std::string parse_warning = "Failed to parse some config keys:\n";
  std::string crlf = settings({"server_id=crlf"});
  // Each insert moves the newline one place on, so the step of 2 passes both characters. In
  // "a\nb\n" the newline at 1 moves to 2 and the search resumes at 3; a step of 1 would find the
  // same newline again and never end.
  for (size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");

  // The checks run in stages, and the first that fails gives the only error: missing keys, then
  // invalid values, then the quota rule. So 3601 against a window of 3600 breaks the quota rule,
  // but with the io multiplier dropped only the missing key is reported. A number that does not
  // parse is logged and then counts as missing. Names come in a fixed order, not that of the file:
  // samples_num=0 is written before cpu_multiplier=-inf, yet the cpu multiplier is listed first.
  const std::vector<Case> cases = {
      {"valid", settings({}), "", ""},
      {"TRUE with blanks enables", settings({"bursting_enabled  =  TRUE"}), "", ""},
      {"yes is false", settings({"bursting_enabled=yes"}), "", "", false},
      {"1 is false", settings({"bursting_enabled=1"}), "", "", false},
      {"enabled missing is false", settings({}, {"bursting_enabled"}), "", "", false},
      {"a plus sign is allowed", settings({"bursting_quota_sec=+60"}), "", "", true, "host-7", 60},
      {"fraction in whole seconds", settings({"bursting_quota_sec=60.5"}), missing + "bursting_quota_sec!",
       parse_warning + "* bursting_quota_sec: invalid digit found in string"},
      {"empty whole seconds", settings({"bursting_quota_sec="}), missing + "bursting_quota_sec!",
       parse_warning + "* bursting_quota_sec: cannot parse integer from empty string"},
      {"too large", settings({"bursting_idle_time_samples_num=18446744073709551616"}),
       missing + "bursting_idle_time_samples_num!",
       parse_warning + "* bursting_idle_time_samples_num: number too large to fit in target type"},
      {"bad and empty decimals, one warning",
       settings({"bursting_cpu_multiplier=two", "bursting_idle_time_threshold="}),
       missing + "bursting_cpu_multiplier, bursting_idle_time_threshold!",
       parse_warning + "* bursting_cpu_multiplier: invalid float literal\n"
                       "* bursting_idle_time_threshold: cannot parse float from empty string"},
      {"missing in step order", settings({}, {"bursting_quota_window_sec", "bursting_quota_sec"}),
       missing + "bursting_quota_sec, bursting_quota_window_sec!", ""},
      {"empty file", "", missing +
                             "bursting_quota_sec, bursting_quota_window_sec, bursting_cpu_multiplier, "
                             "bursting_io_multiplier, bursting_idle_time_threshold, "
                             "bursting_database_dump_period_sec, bursting_idle_time_samples_num!",
       "", false},
      {"quota equal to the window", settings({"bursting_quota_sec=3600"}), "", "", true, "host-7", 3600},
      {"quota above the window", settings({"bursting_quota_sec=3601"}), quota_rule, ""},
      {"missing keys before the quota rule", settings({"bursting_quota_sec=3601"}, {"bursting_io_multiplier"}),
       missing + "bursting_io_multiplier!", ""},
      {"value keeps later equal signs", settings({"server_id=a=b"}), "", "", true, "a=b"},
      {"empty server id", settings({"server_id="}), "", "", true, ""},
      {"later line wins", settings({"server_id=first", "server_id=second"}), "", "", true, "second"},
      {"CRLF reads as LF", crlf, "", "", true, "crlf"},
      {"comment-looking key", settings({"#server_id=x"}), "", ""},
      {"zero cpu multiplier", settings({"bursting_cpu_multiplier=0"}), invalid + "bursting_cpu_multiplier!", ""},
      {"negative io multiplier", settings({"bursting_io_multiplier=-1.5"}), invalid + "bursting_io_multiplier!", ""},
      {"NaN multiplier", settings({"bursting_cpu_multiplier=NaN"}), invalid + "bursting_cpu_multiplier!", ""},
      {"infinite multiplier", settings({"bursting_io_multiplier=inf"}), invalid + "bursting_io_multiplier!", ""},
      {"zero samples", settings({"bursting_idle_time_samples_num=0"}), invalid + "bursting_idle_time_samples_num!",
       ""},
      {"invalid values in step order, before the quota rule",
       settings({"bursting_idle_time_samples_num=0", "bursting_cpu_multiplier=-inf", "bursting_quota_sec=9999"}),
       invalid + "bursting_cpu_multiplier, bursting_idle_time_samples_num!", ""},
      {"missing keys before invalid values", settings({"bursting_cpu_multiplier=0"}, {"bursting_quota_sec"}),
       missing + "bursting_quota_sec!", ""},
      {"zero dump period stays valid", settings({"bursting_database_dump_period_sec=0"}), "", ""},
  };

  Config daemon;
  // Used when the file has no server_id key. An empty "server_id=" is a value of its own and stays
  // empty, and "#server_id=x" sets a different key, so the fallback applies there.
  daemon.server_id = "host-7";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRoot root;
    root.write(paths::kBursterSettings, c.text);
    // The capture covers both the reading and the checking, so a warning from either step would be
    // counted.
    LogCapture cap;
    auto cfg = read_cfg_file(paths::host_path(paths::kBursterSettings));
    // Reading succeeds even for rows that end in an error: this step only splits lines into keys
    // and values, and bad settings are refused by the next one.
    ASSERT_TRUE(cfg.ok()) << cfg.error().display();
    auto parsed = read_burster_config(cfg.value(), daemon);

    // Only warnings are compared; records of other levels do not fail a case.
    std::vector<LogRecord> warnings;
    for (const auto& r : cap.records()) {
      if (r.level == LogLevel::Warn) warnings.push_back(r);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      // All unparsable keys share one record, a line for each: the row with "two" and an empty
      // threshold expects a single message with two bullet lines.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, c.warning);
      EXPECT_EQ(warnings[0].target, "tessorim_plugins::burster::config");
    }
    // The warning is checked before this branch because a refused file can have one too. The
    // continue is needed since a failed result has no value to compare.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().display();
    EXPECT_EQ(parsed->bursting_enabled, c.enabled);
    EXPECT_EQ(parsed->server_id, c.server_id);
    EXPECT_EQ(parsed->bursting_quota_sec, c.quota);
  }
}

TEST(BursterConfig, AValidFileFillsEveryField) {
  // The text goes straight to the parser without a file, so this test also runs in a build without
  // the simulated root. The daemon config is a default one because the text names its own server
  // id.
  auto parsed = read_burster_config(parse_cfg_text(settings({"bursting_debug_mode=True", "server_id=s1"})), Config{});
  ASSERT_TRUE(parsed.ok()) << parsed.error().display();
  // Comparing the whole struct also covers the fields the table above does not look at, such as
  // the multipliers and the debug mode.
  BursterConfig want;
  want.bursting_enabled = true;
  want.server_id = "s1";
  want.bursting_debug_mode = true;
  want.bursting_quota_sec = 60;
  want.bursting_quota_window_sec = 3600;
  want.bursting_cpu_multiplier = 2.0;
  want.bursting_io_multiplier = 1.5;
  want.bursting_idle_time_threshold = 0.2;
  want.bursting_database_dump_period_sec = 0;
  want.bursting_idle_time_samples_num = 5;
  EXPECT_EQ(parsed.value(), want);
}

TEST(ReadCfgFile, SplitsLinesAtTheFirstEqualSignAndTrimsUnicodeBlanks) {
  const CfgMap got = parse_cfg_text(
      "no equal sign here\n\n \tkey one\t= value = more \u00a0\r\n=empty key\nk=\nk2=v\r\nk2=w\nlast=no newline");
  // Eight input lines leave five entries: the line without an equal sign and the blank one add
  // nothing, and the second k2 replaces the first. An empty key and an empty value are both kept.
  // The value of "key one" keeps its inner equal sign but loses the no-break space and the
  // carriage return at its end.
  const CfgMap want = {{"key one", "value = more"}, {"", "empty key"}, {"k", ""}, {"k2", "w"}, {"last", "no newline"}};
  EXPECT_EQ(got, want);
}

TEST(ReadCfgFile, ReportsTheReadErrorAndLogsNothing) {
  if (!paths::simulated_host_build()) GTEST_SKIP() << "default build: TESSORIM_ROOT is compiled out";
  SimulatedRoot root;
  LogCapture cap;
  // The root is new and the settings file is not yet written, so this read meets a missing file.
  auto absent = read_cfg_file(paths::host_path(paths::kBursterSettings));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().code(), ENOENT);
  EXPECT_EQ(absent.error().display(), "No such file or directory (os error 2)");
  // The byte 0xFF cannot occur in UTF-8. The good first line does not help: the whole read fails
  // and no partial map is returned.
  root.write(paths::kBursterSettings, "bursting_enabled=true\n\xff\n");
  auto bad = read_cfg_file(paths::host_path(paths::kBursterSettings));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "stream did not contain valid UTF-8");
  // One capture spans both failures; the caller learns of them from the returned error alone.
  EXPECT_TRUE(cap.records().empty());
}

}  // namespace
}  // namespace tessorim
