/*
 * Checks how settings text becomes a Config, how the file to load is chosen, and how files are
 * read underneath. Parsing tests work on strings alone; loading tests pass a reader function into
 * load_config_from, so a denied read can be played out without real permissions. Loaded settings
 * then go to the check for exposed credentials, whose result is seen only through captured log
 * lines. The last group drives the text reader with files, pipes and devices, since settings reach
 * the parser through it.
 */
#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/files.hpp"
#include "core/host_paths.hpp"
#include "core/text_file.hpp"
#include "core/texts/utf8.hpp"
#include "tests/core/foundation_temp_dir.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;
using testing::TempDir;

// For texts that must parse. A failure is recorded without ending the test, because ASSERT cannot
// be used in a function that returns a value; the defaults are then returned so the caller can go
// on.
Config parse_ok(const std::string& text) {
  auto r = parse_config(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error().display());
  return r.ok() ? r.value() : default_config();
}

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Fixes the defaults twice, as fields and as the summary line, so changing a default means
// changing both.
TEST(ConfigDefaults, EmptyFileGivesDefaultsAndSummaryLine) {
  Config c = parse_ok("");
  EXPECT_TRUE(c.raw.empty());
  EXPECT_EQ(c.db_type, DbType::Sqlite);
  EXPECT_EQ(c.connect_string, "localhost/tessorim2");
  EXPECT_EQ(c.sqlite_db_path, "/var/zel/tessorim2.db");
  EXPECT_EQ(c.interval, 5u);
  EXPECT_EQ(c.litespeed, LitespeedMode::Auto);
  // The field stays unset although the summary shows 7(default): the default is applied when the
  // line is built, which lets it tell a configured 7 from a missing one.
  EXPECT_FALSE(c.keep_history_days_domain.has_value());
  EXPECT_EQ(c.env, "production");

  const std::string line = describe_effective_config(c);
  EXPECT_EQ(line,
            "db_type:Sqlite, collect_usernames:false, server_id:localhost, "
            "plugins_dir:/usr/share/tessorim/plugins, db_timeout:60, timeout:5, aggregation_period:60, "
            "keep_history_days:30, keep_history_days_domain:7(default), mode:v1, vexator_mode:none, "
            "normalized_user_cpu:true, period_between_incidents:300, max_snapshots_per_incident:10, "
            "use_big_uids:false, hide_zel_more_than_maxuid:true, disable_mysql_snapshots:false, "
            "disable_snapshots:false, snapshot_compress_level:1, snapshots_per_minute:2, log_level:info");
  // Parsing nothing and asking for the defaults must describe the same settings.
  EXPECT_EQ(describe_effective_config(default_config()), line);
}

// The domain retention shown is the smaller of its own value, 7 if unset, and keep_history_days.
// With 5 and no domain value, 7 is capped to 5; with 10 and 20, the 20 is capped to 10. At an
// equal 7 nothing is capped, and a configured 14 stays under the default of 30 days.
TEST(ConfigSummary, DomainRetentionMark) {
  struct Case {
    const char* text;
    const char* item;
  } cases[] = {
      {"keep_history_days=5", "keep_history_days_domain:5(capped from default:7)"},
      {"keep_history_days=7", "keep_history_days_domain:7(default)"},
      {"keep_history_days_domain=14", "keep_history_days_domain:14(configured)"},
      {"keep_history_days=10\nkeep_history_days_domain=20", "keep_history_days_domain:10(capped from configured:20)"},
      {"keep_history_days_domain=0", "keep_history_days_domain:0(configured)"},
      {"keep_history_days=0", "keep_history_days_domain:0(capped from default:7)"},
  };
  for (const auto& c : cases) {
    std::string line = describe_effective_config(parse_ok(c.text));
    // The separators on both sides make the match cover the whole item, so extra text after the
    // mark would not pass.
    EXPECT_NE(line.find(std::string(", ") + c.item + ", mode:"), std::string::npos) << c.text << "\n" << line;
  }
  Config c = parse_ok("db_type=mysql\ncollect_usernames=yes\nlog_level=debug\nserver_id=web1");
  std::string line = describe_effective_config(c);
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(line.rfind("db_type:Mysql, collect_usernames:true, server_id:web1, ", 0), 0u) << line;
  // The 17 is the length of the expected ending: two for the comma and space, nine for log_level,
  // one for the colon and five for debug.
  EXPECT_EQ(line.substr(line.size() - 17), ", log_level:debug");
}

// The numbers sit just past or well past their ranges: 18446744073709551616 is one above 64
// unsigned bits, 4294967296 one above 32, and 3000000000 does not fit a signed 32-bit value. Zero
// checks run after all lines are read and look at interval before timeout, so the first row names
// interval only.
TEST(ConfigParse, FailuresCarryTheirTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"interval=0\ntimeout=0", "Configuration error: interval must be > 0 (got 0)"},
      {"timeout=0", "Configuration error: timeout must be > 0 (got 0)"},
      {"aggregation_period=0\n", "Configuration error: aggregation_period must be > 0 (got 0)"},
      {"interval=7s", "Configuration error: Invalid interval: 7s"},
      {"interval=-1", "Configuration error: Invalid interval: -1"},
      {"interval=", "Configuration error: Invalid interval: "},
      {"interval = +", "Configuration error: Invalid interval: +"},
      {"timeout=18446744073709551616", "Configuration error: Invalid timeout: 18446744073709551616"},
      {"db_timeout=1 0", "Configuration error: Invalid db_timeout: 1 0"},
      {"aggregation_period=0x10", "Configuration error: Invalid aggregation_period: 0x10"},
      {"keep_history_days=4294967296", "Configuration error: Invalid keep_history_days: 4294967296"},
      {"keep_history_days_domain=-1", "Configuration error: Invalid keep_history_days_domain: -1"},
      {"keep_history_days_domain=", "Configuration error: Invalid keep_history_days_domain: "},
      {"compresslevel=abc", "Configuration error: Invalid compresslevel: abc"},
      {"compresslevel=3000000000", "Configuration error: Invalid compresslevel: 3000000000"},
      {"period_between_incidents=1.5", "Configuration error: Invalid period_between_incidents: 1.5"},
      {"max_snapshots_per_incident=", "Configuration error: Invalid max_snapshots_per_incident: "},
      {"snapshots_per_minute=--1", "Configuration error: Invalid snapshots_per_minute: --1"},
      {"db_type=pg", "Configuration error: Unknown db_type: pg"},
      {"db_type=MSSQL", "Configuration error: Unknown db_type: MSSQL"},
      // The first bad value ends the parse, before the zero checks.
      {"interval=x\ntimeout=y", "Configuration error: Invalid interval: x"},
      {"interval=0\ndb_timeout=x", "Configuration error: Invalid db_timeout: x"},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.text);
    // Stops before error() is asked of a result that holds a value.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
  // The type parser is also called by itself and must give the same text as through a whole file.
  EXPECT_EQ(parse_db_type("Sqlite").value(), DbType::Sqlite);
  EXPECT_EQ(parse_db_type("pg").error().display(), "Configuration error: Unknown db_type: pg");
}

// Out-of-range values are pulled in rather than refused: compresslevel ends up within 1 to 9, so
// 42 gives 9 and -3 gives 1, and snapshots_per_minute is at least 1. An empty path keeps the value
// before it, while an empty connect_string is taken as it is. Of repeated keys the last wins, and
// db_path sets the same field as sqlite_db_path.
TEST(ConfigParse, ValueHandling) {
  // `text` is a std::string because some rows are built at run time. The server_id rows show that
  // the cut at 255 counts characters and not bytes: 255 two-byte letters stay, which is 510 bytes.
  struct Case {
    std::string text;
    // Switches do not share one word list. "on" does not turn collect_usernames on, and "off" does
    // not turn normalized_user_cpu off, yet "off" does work for hide_zel_more_than_maxuid. An
    // unknown word leaves the default, so a check must expect the default of its own key. The
    // ligature in one row upper-cases to FF and so reads as OFF.
    std::function<bool(const Config&)> check;
  } cases[] = {
      {"interval=+7", [](const Config& c) { return c.interval == 7; }},
      {"db_timeout=0\nkeep_history_days=0", [](const Config& c) { return c.db_timeout == 0 && c.keep_history_days == 0; }},
      {"period_between_incidents=-5\nmax_snapshots_per_incident=-2",
       [](const Config& c) { return c.period_between_incidents == -5 && c.max_snapshots_per_incident == -2; }},
      {"compresslevel=0", [](const Config& c) { return c.snapshot_compress_level == 1; }},
      {"compresslevel=-3", [](const Config& c) { return c.snapshot_compress_level == 1; }},
      {"compresslevel=42", [](const Config& c) { return c.snapshot_compress_level == 9; }},
      {"compresslevel=5", [](const Config& c) { return c.snapshot_compress_level == 5; }},
      {"snapshots_per_minute=0", [](const Config& c) { return c.snapshots_per_minute == 1; }},
      {"snapshots_per_minute=-4", [](const Config& c) { return c.snapshots_per_minute == 1; }},
      {"snapshots_per_minute=3", [](const Config& c) { return c.snapshots_per_minute == 3; }},
      {"keep_history_days_domain=0", [](const Config& c) { return c.keep_history_days_domain == 0u; }},
      {"sqlite_db_path=", [](const Config& c) { return c.sqlite_db_path == "/var/zel/tessorim2.db"; }},
      {"db_path=/srv/stats.db", [](const Config& c) { return c.sqlite_db_path == "/srv/stats.db"; }},
      {"sqlite_db_path=/a.db\ndb_path=", [](const Config& c) { return c.sqlite_db_path == "/a.db"; }},
      {"connect_string=", [](const Config& c) { return c.connect_string.empty(); }},
      {"plugins=/opt/p\nmode=v2\nvexator_mode=all\nenv=testing\ndb_name=stats",
       [](const Config& c) {
         // The five keys are checked in one row because each is copied as plain text, with no list
         // of allowed values.
         return c.plugins_dir == "/opt/p" && c.mode == "v2" && c.vexator_mode == "all" && c.env == "testing" &&
                c.db_name == "stats";
       }},
      {"db_type=PostgreSQL", [](const Config& c) { return c.db_type == DbType::Postgresql; }},
      {"db_type=postgres", [](const Config& c) { return c.db_type == DbType::Postgresql; }},
      {"db_type=MySQL", [](const Config& c) { return c.db_type == DbType::Mysql; }},
      {"log_level=DEBUG", [](const Config& c) { return c.log_level == "debug"; }},
      {"logging_level=Warn", [](const Config& c) { return c.log_level == "warn"; }},
      {"collect_usernames=yes", [](const Config& c) { return c.collect_usernames; }},
      {"collect_usernames=on", [](const Config& c) { return !c.collect_usernames; }},
      {"collect_usernames=", [](const Config& c) { return !c.collect_usernames; }},
      {"use_big_uids=tRuE\ndisable_snapshots=1\ndisable_mysql_snapshots=Y",
       [](const Config& c) { return c.use_big_uids && c.disable_snapshots && c.disable_mysql_snapshots; }},
      // Full Unicode upper-casing: the long s upper-cases to S.
      {"collect_usernames=ye\u017f", [](const Config& c) { return c.collect_usernames; }},
      {"normalized_user_cpu=off", [](const Config& c) { return c.normalized_user_cpu; }},
      {"normalized_user_cpu=", [](const Config& c) { return c.normalized_user_cpu; }},
      {"normalized_user_cpu=No", [](const Config& c) { return !c.normalized_user_cpu; }},
      {"normalized_user_cpu=0", [](const Config& c) { return !c.normalized_user_cpu; }},
      {"hide_zel_more_than_maxuid=off", [](const Config& c) { return !c.hide_zel_more_than_maxuid; }},
      {"hide_zel_more_than_maxuid=f", [](const Config& c) { return !c.hide_zel_more_than_maxuid; }},
      {"hide_zel_more_than_maxuid=o\ufb00", [](const Config& c) { return !c.hide_zel_more_than_maxuid; }},
      {"hide_zel_more_than_maxuid=maybe", [](const Config& c) { return c.hide_zel_more_than_maxuid; }},
      {"litespeed=ON", [](const Config& c) { return c.litespeed == LitespeedMode::On; }},
      {"litespeed=1", [](const Config& c) { return c.litespeed == LitespeedMode::On; }},
      {"litespeed=Off", [](const Config& c) { return c.litespeed == LitespeedMode::Off; }},
      {"litespeed=0", [](const Config& c) { return c.litespeed == LitespeedMode::Off; }},
      {"litespeed=yes", [](const Config& c) { return c.litespeed == LitespeedMode::Auto; }},
      {"server_id=" + repeat("a", 300), [](const Config& c) { return c.server_id == repeat("a", 255); }},
      {"server_id=" + repeat("\u00e9", 300), [](const Config& c) { return c.server_id == repeat("\u00e9", 255); }},
      {"server_id=" + repeat("x", 255), [](const Config& c) { return c.server_id == repeat("x", 255); }},
      // A known key with a capital letter only lands in raw.
      {"Interval=0", [](const Config& c) { return c.interval == 5 && c.raw.at("Interval") == "0"; }},
      {"key = a = b c ", [](const Config& c) { return c.raw.at("key") == "a = b c"; }},
      {"=value", [](const Config& c) { return c.raw.at("") == "value" && c.raw.size() == 1; }},
      {"# interval=0\n; timeout=0\n[aggregation_period=0]\n   #x=1\nno equals sign",
       [](const Config& c) { return c.raw.empty() && c.interval == 5; }},
      {"interval=9\r\ntimeout=3\r\naggregation_period=120",
       [](const Config& c) { return c.interval == 9 && c.timeout == 3 && c.aggregation_period == 120; }},
      {"\u00a0interval = 8\u3000\n", [](const Config& c) { return c.interval == 8 && c.raw.at("interval") == "8"; }},
      {"mode=a\nmode=b", [](const Config& c) { return c.mode == "b" && c.raw.at("mode") == "b"; }},
      {"NOTIFY_ADMIN=Y", [](const Config& c) { return c.raw.at("NOTIFY_ADMIN") == "Y"; }},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.text);
    // Reached only with a parsed value; the failure text above needs the error, which is there
    // only when parsing failed.
    ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error().display();
    EXPECT_TRUE(c.check(r.value())) << c.text;
  }
}

// `logging` sets the same level as `log_level`, so the second line meets a level already set to
// debug. Its unknown word costs a warning but not the parse: debug stays.
TEST(ConfigParse, UnknownLogLevelWarnsAndKeepsEarlierLevel) {
  LogCapture cap;
  Config c = parse_ok("log_level=debug\nlogging=verbose\ninterval=3");
  EXPECT_EQ(c.log_level, "debug");
  // The line after the unknown level is still read.
  EXPECT_EQ(c.interval, 3u);
  auto rec = cap.find("Unknown log_level 'verbose', using default 'info'");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->level, LogLevel::Warn);
  EXPECT_EQ(rec->target, "tessorim_core::config");
}

// Loads P/R from a temporary directory; paths named in `denied` fail to
// read with EACCES, as they would for a tool that may not read the file.
class ConfigLoad : public ::testing::Test {
 protected:
  std::filesystem::path p() const { return dir_ / "tessorim2"; }
  std::filesystem::path r() const { return dir_ / "tessorim2.readonly"; }
  // Runs the real choice between the two files with a reader that can refuse a path. The refusal
  // does not depend on file modes, so it also works for root, whom modes do not stop.
  Result<LoadedConfig> load() const {
    return load_config_from(p(), r(), [this](const std::filesystem::path& path) -> Result<std::string, IoError> {
      // The refusal comes before any look at the disk, so a path in the set is denied whether or
      // not the file is there.
      if (denied_.count(path)) return IoError::from_errno(EACCES);
      return read_utf8_file(path);
    });
  }
  TempDir dir_;
  std::set<std::filesystem::path> denied_;
};

// The second file is used when the first is absent or denied. If the second cannot be read either,
// a denied first file is an error, while two absent files mean defaults.
TEST_F(ConfigLoad, ChoosesTheFileByTheFallbackRules) {
  struct Case {
    const char* name;
    bool p_exists, p_denied, r_exists, r_denied;
    int expect;  // 0 = P used, 1 = R used, 2 = error of P, 3 = defaults
  } cases[] = {
      {"P readable, R present", true, false, true, false, 0},
      {"P denied, R readable", true, true, true, false, 1},
      {"P denied, R absent", true, true, false, false, 2},
      {"P denied, R denied", true, true, true, true, 2},
      {"P absent, R present", false, false, true, false, 1},
      {"both absent", false, false, false, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files and the denials are cleared first, so a row does not inherit the state of the one
    // before; remove just returns false when there is nothing to delete.
    std::filesystem::remove(p());
    std::filesystem::remove(r());
    denied_.clear();
    if (c.p_exists) dir_.write("tessorim2", "server_id=from-p\n");
    if (c.r_exists) dir_.write("tessorim2.readonly", "server_id=from-r\n");
    if (c.p_denied) denied_.insert(p());
    if (c.r_denied) denied_.insert(r());
    LogCapture cap;
    auto res = load();
    switch (c.expect) {
      case 0:
      case 1:
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(res->server_id, c.expect == 0 ? "from-p" : "from-r");
        // The path must name the file that was really used, because the credentials check later
        // looks at the mode of that path.
        EXPECT_EQ(res->source_path, c.expect == 0 ? p() : r());
        break;
      case 2:
        ASSERT_FALSE(res.ok());
        // With the second file absent its own error would be a missing file, so the text shows
        // that the first file's error is the one handed on.
        EXPECT_EQ(res.error().display(), "IO error: Permission denied (os error 13)");
        ASSERT_NE(res.error().cause(), nullptr);
        EXPECT_EQ(res.error().cause()->code(), EACCES);
        break;
      case 3:
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(res->server_id, "localhost");
        EXPECT_TRUE(res->raw.empty());
        // With nothing found the path is that of the second file, the last one tried, while the
        // log line names the first.
        EXPECT_EQ(res->source_path, r());
        EXPECT_TRUE(cap.contains("Config file not found at " + p().string() + ", using defaults"));
        break;
    }
  }
}

// The second file is present and good throughout, so a wrong fallback would show as a successful
// load. Neither a directory, nor bad UTF-8, nor a value the parser refuses may lead to it.
TEST_F(ConfigLoad, OtherReadErrorsDoNotFallBack) {
  dir_.write("tessorim2.readonly", "server_id=from-r\n");
  // A directory in the file's place makes the read fail with EISDIR, an error other than absent or
  // denied.
  std::filesystem::create_directory(p());
  auto res = load();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().display(), "IO error: Is a directory (os error 21)");

  // The directory must go before a file can be written under the same name.
  std::filesystem::remove(p());
  dir_.write("tessorim2", "server_id=\xff\xfe\n");
  res = load();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind(), ErrorKind::Io);
  EXPECT_EQ(res.error().display(), "IO error: stream did not contain valid UTF-8");

  // Here the file is read without trouble and only its content is refused, which is a
  // configuration error and not an IO error.
  dir_.write("tessorim2", "interval=0\n");
  res = load();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().display(), "Configuration error: interval must be > 0 (got 0)");
}

TEST_F(ConfigLoad, RealPermissionDenialFallsBackWhenNotRoot) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file; the denial is covered by the fake reader above";
  // Mode 0000 makes the system itself deny the read, so this covers the link between a real EACCES
  // and the fallback.
  dir_.write("tessorim2", "server_id=from-p\n", 0000);
  dir_.write("tessorim2.readonly", "server_id=from-r\n");
  auto res = load_config_from(p(), r(), read_utf8_file);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->server_id, "from-r");
}

// A warning needs both a non-empty password and a mode that gives more than reading to the group
// or anything to others. 0640 passes, while 0660 and 0650 warn for the extra group bit and 0604
// for the read bit of others. "user:@" has an empty password and "user@" has none, so neither
// warns even at 0644.
TEST(ConfigCredentials, WarnsOnlyForExposedPasswordFiles) {
  struct Case {
    mode_t mode;
    const char* connect_string;
    bool warns;
  } cases[] = {
      {0644, "user:secret@db.example/stats", true},   {0640, "user:secret@db.example/stats", false},
      {0600, "user:secret@db.example/stats", false},  {0660, "user:secret@db.example/stats", true},
      {0604, "user:secret@db.example/stats", true},   {0650, "user:secret@db.example/stats", true},
      {0644, "user:@db.example/stats", false},        {0644, "user@db.example/stats", false},
      {0644, "db.example/stats", false},              {0666, "u:p@ss@host", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect_string);
    auto path = dir.write("tessorim2", std::string("connect_string=") + c.connect_string + "\n", c.mode);
    LogCapture cap;
    // The fallback path does not exist, so the settings can only come from the file whose mode is
    // being tested.
    auto loaded = load_config_from(path, dir / "none", read_utf8_file);
    ASSERT_TRUE(loaded.ok());
    warn_if_credentials_exposed(loaded.value(), loaded->source_path);
    char mode[8];
    // Four octal digits with a leading zero, so 0644 prints as 0644 and matches the way the log
    // line writes it.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    const std::string expected = "password-bearing connect_string loaded from " + path.string() +
                                 " with group/other-accessible mode " + mode +
                                 "; restrict it to 0600 or 0640 so local users cannot read the DB credentials";
    EXPECT_EQ(cap.contains(expected), c.warns) << std::oct << c.mode;
    // The count also rules out any other line, which the search for the expected text would miss.
    EXPECT_EQ(cap.records().size(), c.warns ? 1u : 0u);
  }
  // A source path whose status cannot be read skips the check silently.
  LogCapture cap;
  Config c = default_config();
  // The password is set so that only the missing file can explain the silence.
  c.connect_string = "u:secret@h/d";
  warn_if_credentials_exposed(c, dir / "missing");
  EXPECT_TRUE(cap.records().empty());
  // The user ends at the first colon and the password at the last @, so an @, a colon and a slash
  // inside the password all survive.
  EXPECT_EQ(connect_string_password("u:p@ss:w/rd@LocalHost/db"), "p@ss:w/rd");
}

// Callers that need no source path can take the result as a plain Config; the conversion must
// carry both the value and the error over.
TEST(ConfigLoadResult, ConvertsToAPlainConfig) {
  TempDir dir;
  auto path = dir.write("tessorim2", "server_id=s1\n");
  Result<Config> plain = load_config_from(path, dir / "none", read_utf8_file);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->server_id, "s1");
  Result<Config> failed = load_config_from(dir.write("bad", "interval=0"), dir / "none", read_utf8_file);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Config);
}

TEST(ConfigHost, LoadsThroughTheSimulatedRoot) {
  if (!paths::simulated_host_build()) GTEST_SKIP() << "default build: TESSORIM_ROOT is compiled out";
  TempDir root;
  ::setenv("TESSORIM_ROOT", root.path().c_str(), 1);
  // A password together with mode 0644 is what makes the checked load log its single line below.
  root.write("etc/sysconfig/tessorim2", "server_id=simhost\nconnect_string=u:pw@h/d\n", 0644);
  {
    LogCapture cap;
    auto c = load_config_checked();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->server_id, "simhost");
    EXPECT_EQ(cap.records().size(), 1u);
  }
  // With the first file gone, the plain load must find the second one under the same simulated
  // root.
  std::filesystem::remove(root / "etc/sysconfig/tessorim2");
  root.write("etc/sysconfig/tessorim2.readonly", "server_id=readonly\n");
  auto loaded = load_config();
  ::unsetenv("TESSORIM_ROOT");
  // The variable is cleared before these checks, so a failure here does not leave it set for later
  // tests.
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->server_id, "readonly");
  // The path carries the temporary root in front, so it is the place really read and not the name
  // as seen on a host.
  EXPECT_EQ(loaded->source_path, root / "etc/sysconfig/tessorim2.readonly");
}

// The reader behind every settings file: files of any size come back
// whole, whether the file tells its size or not (a pipe, like the files
// under /proc, reports none), and the UTF-8 check finds a bad byte at
// any offset of a long ASCII text.
TEST(TextFile, LargeAndUnsizedFilesAreReadWhole) {
  TempDir dir;
  std::string text;
  // Each line holds a two-byte and a three-byte character, and the lines differ in length as the
  // numbers grow, so piece borders can fall inside a character.
  for (int i = 0; i < 6000; ++i) text += "line " + std::to_string(i) + " \u00e9\u2028 x\n";
  ASSERT_GT(text.size(), 3 * 16384u);
  auto read = read_utf8_file(dir.write("big", text));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), text);

  auto empty = read_utf8_file(dir.write("empty", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");

  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO blocks until its other end is opened too, so writer and reader cannot share one
  // thread.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
  auto piped = read_utf8_file(fifo);
  // Joined before the ASSERT: leaving the test with a thread still joinable would end the whole
  // program.
  writer.join();
  ASSERT_TRUE(piped.ok());
  EXPECT_EQ(piped.value(), text);
}

// A string read into again and again keeps its room and is not sized from
// the file: whatever it held before, longer or shorter, it comes back
// holding exactly the file, also when the file grew since the last read.
TEST(TextFile, ReadingIntoKeptRoomGivesExactlyTheFreshReading) {
  TempDir dir;
  // Twelve bytes a line, so the rows of 344 and 345 lines are files of 4128 and 4140 bytes.
  const std::string line = "12,345,67,8\n";
  const struct {
    size_t held;  // lines the string held before
    size_t file;  // lines the file holds
  } cases[] = {{0, 3}, {5000, 3}, {3, 5000}, {5000, 5000}, {5000, 0}, {3, 344}, {3, 345}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " -> " + std::to_string(c.file));
    // The old content is made of x, which the file does not contain, so anything left over from
    // before shows in the comparison.
    std::string text = repeat("x", c.held * line.size());
    // Leaves spare room behind the old content, so size and capacity differ when the read starts.
    text.reserve(text.size() + 64);
    const std::string want = repeat(line, c.file);
    ASSERT_TRUE(read_utf8_file_into(dir.write("list", want), text).ok());
    EXPECT_EQ(text, want);
  }
  // A file that grows while it is read: the bytes added before the end is
  // reached are read too.
  const auto path = dir.write("growing", repeat(line, 10));
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.open());
  // The string starts as long as the file is now, 120 bytes, so the later growth cannot fit in the
  // held length.
  std::string text = repeat(line, 10);
  ASSERT_TRUE(read_fd_into(fd.get(), text).ok());
  std::ofstream(path, std::ios::app) << repeat(line, 4000);
  // The descriptor keeps its position, so this read goes on after the first ten lines. The string
  // must then hold the 4000 new lines alone, not 4010: a read replaces the content and does not
  // append to it.
  ASSERT_TRUE(read_fd_into(fd.get(), text).ok());
  EXPECT_EQ(text, repeat(line, 4000));
}

// A pipe, like a file under /proc, hands over less than was asked for
// before its end: only a read of no bytes ends the reading, also into
// kept room larger than any one piece.
TEST(TextFile, ShortReadsIntoKeptRoomAreReadOn) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_GT(text.size(), 4 * 65536u);
  // Starting with the full text gives the string room for all of it at once, so the reader can ask
  // for far more than the pipe has ready.
  std::string kept = text;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
  auto read = read_utf8_file_into(fifo, kept);
  // As above, the join comes before any check that could leave the test.
  writer.join();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(kept, text);
}

// The bound is inclusive: 40 bytes pass with a limit of 40 and are refused with 39. Refusals must
// come back as errors and not as shortened text.
TEST(TextFile, ARegularFileReadIsBoundedAndRefusesWhatIsNoFile) {
  TempDir dir;
  const std::string text(40, 'a');
  const auto file = dir.write("top", text);
  // At the bound and past it, the latter also where the size is not told.
  EXPECT_EQ(read_utf8_regular_file(file, 40).value(), text);
  EXPECT_EQ(read_utf8_regular_file(file, 39).error().display(), "file is larger than 39 bytes");
  // A bad descriptor is reported with its own system error, not as a size problem.
  EXPECT_EQ(read_utf8_fd(-1, 8).error().code(), EBADF);
  const auto zero = dir / "zero";
  // The link leads to an endless device. It must be refused for its kind, before the limit has any
  // part in it.
  std::filesystem::create_symlink("/dev/zero", zero);
  EXPECT_EQ(read_utf8_regular_file(zero, 1 << 20).error().display(), "not a regular file");
  // A FIFO without a writer: refused at once, not waited on.
  const auto fifo = dir / "fifo";
  // A plain blocking open for reading would wait here until a writer came, so a hanging test means
  // the open has started to wait.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_utf8_regular_file(fifo, 1 << 20).error().display(), "not a regular file");
  // A missing file keeps its ENOENT, so callers can tell it from a path that exists but is no
  // regular file.
  EXPECT_EQ(read_utf8_regular_file(dir / "none", 8).error().code(), ENOENT);
  // /dev/zero tells no size: the cap ends the read.
  const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Reading by descriptor makes no demand on the kind of file, so here the limit alone stops the
  // endless input.
  EXPECT_EQ(read_utf8_fd(fd, 100000).error().display(), "file is larger than 100000 bytes");
  ::close(fd);
}

TEST(TextFile, InvalidUtf8AtAnyOffsetIsRefused) {
  TempDir dir;
  // Long enough for several of the checker's blocks and a ragged end.
  const std::string ascii(100, 'a');
  // Each offset gets three variants: a bad byte, a valid two-byte character and a text that breaks
  // off.
  for (size_t at = 0; at < ascii.size(); ++at) {
    SCOPED_TRACE(at);
    std::string bad = ascii;
    // The byte 0xFF occurs nowhere in valid UTF-8, so the text is wrong whatever stands next to
    // it.
    bad[at] = static_cast<char>(0xFF);
    EXPECT_FALSE(is_valid_utf8(bad));
    auto read = read_utf8_file(dir.write("bad", bad));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().display(), kInvalidUtf8Stream);
    std::string good = ascii;
    // One byte is replaced by two, giving 101 bytes, so a valid character crosses every possible
    // block border once.
    good.replace(at, 1, "\u00e9");
    EXPECT_TRUE(is_valid_utf8(good));
    // These are the first two bytes of a three-byte character, and the text ends where the third
    // is due. The check must refuse a sequence cut off by the end, also when `at` is 0 and nothing
    // comes before it.
    std::string cut = ascii.substr(0, at) + "\xE2\x80";
    EXPECT_FALSE(is_valid_utf8(cut));
  }
}

}  // namespace
}  // namespace tessorim
