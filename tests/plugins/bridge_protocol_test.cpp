// The pure parts of the plugin-runner protocol: the plugin list reader,
// the runner's database URL, the plugin settings files, the re-logging of
// the runner's standard error and the descriptor time-out rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/texts/debug_quote.hpp"
#include "plugins/bridge/python_plugin.hpp"
#include "plugins/bridge/runner_protocol.hpp"
#include "plugins/bridge/runner_settings.hpp"
#include "plugins/bridge/runner_streams.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

TEST(PluginListTest, ReadsObjectAndArrayDescriptors) {
  auto list = parse_plugin_list(
      R"({"status":"ok","plugins":[{"file":"a.py","class":"A","order":500,"extra":1},)"
      R"(["b.py","B",null,60,7],{"file":"c.py","class":"C","order":null,"period":null,"timeout":0}]})");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (PluginDescriptor{"a.py", "A", 500u, std::nullopt, std::nullopt}));
  EXPECT_EQ((*list)[1], (PluginDescriptor{"b.py", "B", std::nullopt, 60u, 7u}));
  EXPECT_EQ((*list)[2], (PluginDescriptor{"c.py", "C", std::nullopt, std::nullopt, 0u}));

  auto none = parse_plugin_list(R"({"status":"ok"})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(PluginListTest, OneBadDescriptorFailsTheWholeList) {
  struct Case {
    const char* text;
    const char* error_prefix;
  };
  const Case cases[] = {
      {R"({"plugins":null})", "invalid type: null, expected a sequence at line 1"},
      {R"({"plugins":{}})", "invalid type: map, expected a sequence"},
      {R"({"plugins":[["a.py","A",1,2]]})", "invalid length 4, expected struct PluginDescriptor with 5 elements"},
      {R"({"plugins":[["a.py","A",1,2,3,4]]})", "invalid length 6, expected fewer elements in array"},
      {R"({"plugins":[{"file":"a.py","class":"A","order":-1}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"plugins":[{"file":"a.py","class":"A","order":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"plugins":[{"file":"a.py","class":"A","timeout":1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"plugins":[{"file":"a.py"}]})", "missing field `class`"},
      {R"({"plugins":[{"file":"a.py","class":"A","file":"b.py"}]})", "duplicate field `file`"},
      {R"({"plugins":[{"file":5,"class":"A"}]})", "invalid type: integer `5`, expected a string"},
      {R"({"plugins":[{"file":"a.py","class":"A"},"x"]})", "invalid type: string \"x\", expected struct"},
  };
  for (const Case& c : cases) {
    auto list = parse_plugin_list(c.text);
    ASSERT_FALSE(list.ok()) << c.text;
    EXPECT_EQ(list.error().rfind(c.error_prefix, 0), 0u) << c.text << " -> " << list.error();
  }
}

TEST(RunnerDbUrlTest, RewritesTheSchemeOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"sqlite:/var/zel/tessorim2.db", "sqlite:////var/zel/tessorim2.db"},
      {"sqlite:///var/zel/x.db", "sqlite:////var/zel/x.db"},
      {"sqlite:rel/x.db", "sqlite:///rel/x.db"},
      {"sqlite:", "sqlite:///"},
      {"mysql://u:p%40ss@127.0.0.1:3306/tessorim2", "mysql+pymysql://u:p%40ss@127.0.0.1:3306/tessorim2"},
      {"postgres://u:p@h:5432/db?sslmode=require", "postgresql+psycopg2://u:p@h:5432/db?sslmode=require"},
      {"postgresql://u@h/db", "postgresql+psycopg2://u@h/db"},
      {"oracle://x", "oracle://x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(runner_url_from(in), out) << in;

  Config c;
  c.sqlite_db_path = "/var/zel/tessorim2.db";
  EXPECT_EQ(runner_db_url(c), "sqlite:////var/zel/tessorim2.db");
}

class PluginConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("bridge-cfg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::filesystem::path dir_;
};

TEST_F(PluginConfigTest, FileOverlaysDaemonSettings) {
  Config c;
  c.raw = {{"server_id", "host1"}, {"interval", "5"}, {"empty", ""}};
  write("MyPlugin.cfg",
        "# comment\n; other comment\n[section]\n  interval =  10 \r\nurl = a=b\nno equals here\n\nnew_key=v\n");
  const nlohmann::json got = load_plugin_config_from(c, "MyPlugin", dir_.string());
  const nlohmann::json want = {
      {"server_id", "host1"}, {"interval", "10"}, {"empty", ""}, {"url", "a=b"}, {"new_key", "v"}};
  EXPECT_EQ(got, want);
}

TEST_F(PluginConfigTest, MissingOrUnsafeFileGivesDaemonSettingsOnly) {
  Config c;
  c.raw = {{"a", "1"}};
  write("Bad.cfg", "a=\xff\xfe\n");
  EXPECT_EQ(load_plugin_config_from(c, "Absent", dir_.string()), (nlohmann::json{{"a", "1"}}));
  EXPECT_EQ(load_plugin_config_from(c, "Bad", dir_.string()), (nlohmann::json{{"a", "1"}}));
  std::filesystem::create_directories(dir_ / "sub");
  write("sub/Evil.cfg", "a=2\n");
  EXPECT_EQ(load_plugin_config_from(c, "sub/Evil", dir_.string()), (nlohmann::json{{"a", "1"}}));
}

TEST_F(PluginConfigTest, DirectoryFromEnvironmentWithoutTrailingSlash) {
  ::setenv("TESSORIM_PLUGIN_CONFIG_DIR", (dir_.string() + "//").c_str(), 1);
  EXPECT_EQ(plugin_config_dir(), dir_.string());
  write("P.cfg", "k=v\n");
  EXPECT_EQ(load_plugin_config(Config{}, "P").value("k", ""), "v");
  ::unsetenv("TESSORIM_PLUGIN_CONFIG_DIR");
}

TEST(RunnerStderrTest, StructuredLinesKeepTheirLevel) {
  struct Case {
    const char* line;
    LogLevel level;
    const char* message;
    const char* logger;  // nullptr: logged whole, no field
  };
  const Case cases[] = {
      {"TESSORIM_PLUGIN_LOG|WARNING|p1|a|b\n", LogLevel::Warn, "a|b", "p1"},
      {"TESSORIM_PLUGIN_LOG|WARN|p|m", LogLevel::Warn, "m", "p"},
      {"TESSORIM_PLUGIN_LOG|ERROR|p|m  \t", LogLevel::Error, "m", "p"},
      {"TESSORIM_PLUGIN_LOG|CRITICAL|p|m", LogLevel::Error, "m", "p"},
      {"TESSORIM_PLUGIN_LOG|FATAL|p|m", LogLevel::Error, "m", "p"},
      {"TESSORIM_PLUGIN_LOG|DEBUG|p|m", LogLevel::Debug, "m", "p"},
      {"TESSORIM_PLUGIN_LOG|NOTSET|p|m", LogLevel::Debug, "m", "p"},
      {"TESSORIM_PLUGIN_LOG|info|p|m", LogLevel::Info, "m", "p"},
      {"TESSORIM_PLUGIN_LOG|INFO|p|", LogLevel::Info, "", "p"},
      {"TESSORIM_PLUGIN_LOG|WARNING|p1", LogLevel::Debug, "TESSORIM_PLUGIN_LOG|WARNING|p1", nullptr},
      {"TESSORIM_PLUGIN_LOG", LogLevel::Debug, "TESSORIM_PLUGIN_LOG", nullptr},
      {"Traceback (most recent call last):", LogLevel::Debug, "Traceback (most recent call last):", nullptr},
      {"\n", LogLevel::Debug, "", nullptr},
  };
  for (const Case& c : cases) {
    testing::LogCapture cap;
    relog_runner_stderr_line(c.line);
    const auto records = cap.records();
    ASSERT_EQ(records.size(), 1u) << c.line;
    const LogRecord& r = records[0];
    EXPECT_EQ(r.level, c.level) << c.line;
    EXPECT_EQ(r.target, "python_plugin_runner");
    EXPECT_EQ(r.message, c.message) << c.line;
    if (c.logger == nullptr) {
      EXPECT_TRUE(r.fields.empty()) << c.line;
    } else {
      ASSERT_EQ(r.fields.size(), 1u);
      EXPECT_EQ(r.fields[0].name, "plugin_logger");
      EXPECT_EQ(r.fields[0].value.raw(), c.logger);
    }
  }
}

// A line that is not UTF-8 (a program started by a plugin writes in its own
// encoding) must not stop the draining: an undrained pipe fills, the
// runner blocks on its next log line and every request then times out.
TEST(RunnerStderrTest, ALineThatIsNotUtf8KeepsTheDrainerGoing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "caf\xe9 au lait\nTESSORIM_PLUGIN_LOG|WARNING|p|after it\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  testing::LogCapture cap;
  runner_stderr_drainer(fds[0]);  // takes the descriptor; ends at end of file
  const auto bad = cap.find("caf\xef\xbf\xbd au lait");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->level, LogLevel::Debug);
  const auto after = cap.find("after it");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->level, LogLevel::Warn);
}

TEST(PythonPluginTest, DescriptorTimeoutRule) {
  PluginDescriptor d{"a.py", "A", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(plugin_timeout_of(d).secs, 30u);
  d.timeout = 0;
  EXPECT_EQ(plugin_timeout_of(d).secs, 1u);
  d.timeout = 7;
  EXPECT_EQ(plugin_timeout_of(d).secs, 7u);
  EXPECT_EQ(plugin_timeout_of(d).nanos, 0u);
}

TEST(JsonDebugTest, NamesEveryValueType) {
  EXPECT_EQ(json_value_debug(nlohmann::json::parse(R"({"status":"error"})")), R"(Object {"status": String("error")})");
  EXPECT_EQ(json_value_debug(nlohmann::json::parse(R"([1,-2,1.5,true,null,"a\"b"])")),
            R"(Array [Number(1), Number(-2), Number(1.5), Bool(true), Null, String("a\"b")])");
  EXPECT_EQ(json_value_debug(nlohmann::json::parse("{}")), "Object {}");
}

}  // namespace
}  // namespace tessorim
