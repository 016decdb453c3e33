// The plugin runner process, the protocol and the external plugin adapter
// end to end, through the stand-in runner at its fixed path under a
// simulated root. Trust checks need root-owned fixtures, so these tests
// skip when not run as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plugins/bridge/external_plugins.hpp"
#include "plugins/bridge/python_plugin.hpp"
#include "tests/plugins/bridge_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::BridgeHost;
using testing::eventually;
using testing::LogCapture;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    host_ = std::make_unique<BridgeHost>();
    data_.stats[1001].id = 1001;
  }
  void TearDown() override {
    found_.plugins.clear();
    host_.reset();
  }

  ExternalPlugins& discover(RunnerTimings timings = {}) {
    ExternalPluginOptions options;
    options.runner.timings = timings;
    found_ = discover_external_plugins(host_->config(), pid_, options);
    return found_;
  }
  Plugin& plugin(size_t i) { return *found_.plugins.at(i); }
  static std::string display(const Status& s) { return s.ok() ? "ok" : s.error().display(); }
  // The logged requests of one runner process.
  std::vector<std::string> ops_of_pid(int pid) {
    std::vector<std::string> out;
    for (const auto& e : host_->requests()) {
      if (e["pid"] != pid) continue;
      const auto& r = e["request"];
      out.push_back(r["op"].get<std::string>() + (r.contains("class") ? ":" + r["class"].get<std::string>() : ""));
    }
    return out;
  }

  std::unique_ptr<BridgeHost> host_;
  RunnerPidCell pid_{0};
  ExternalPlugins found_;
  ZelData data_;
};

using Ops = std::vector<std::string>;

// The scheduling state letter in a /proc stat file ('S' while it sleeps,
// say), or 0 when it cannot be read.
char stat_state(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

char process_state(int pid) { return stat_state("/proc/" + std::to_string(pid) + "/stat"); }

// Whether every runner output reader thread of this process sleeps (in
// its read: nothing else holds it up).
bool stdout_readers_wait() {
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "py-runner-stdou") continue;  // names are cut to 15 bytes
    any = true;
    if (stat_state((task.path() / "stat").string()) != 'S') return false;
  }
  return any;
}

TEST_F(RunnerTest, FirstRunInitialisesThenLaterRunsOnlyExecute) {
  host_->write_class("a.py", "A", "    order = 100\n    period = 60");
  discover();
  ASSERT_EQ(found_.plugins.size(), 1u);
  EXPECT_EQ(plugin(0).name(), "A");
  EXPECT_EQ(plugin(0).order(), 100u);
  EXPECT_EQ(plugin(0).period(), std::optional<uint64_t>(60));
  EXPECT_GT(pid_.load(), 0);

  EXPECT_EQ(display(plugin(0).execute(data_)), "ok");
  EXPECT_EQ(display(plugin(0).execute(data_)), "ok");
  EXPECT_EQ(host_->ops(), (Ops{"list", "init:A", "execute:A", "execute:A"}));

  const auto requests = host_->requests();
  const auto& init = requests[1]["request"];
  EXPECT_EQ(init["is_user_plugin"], true);
  EXPECT_TRUE(init["db_url"].is_string());
  EXPECT_TRUE(init["plugin_config"].is_object());
  const auto& exec = requests[2]["request"];
  EXPECT_TRUE(exec["now"].is_number());
  EXPECT_EQ(exec["zel_data"]["stats"]["1001"]["id"], 1001);
  EXPECT_EQ(requests[0]["request"]["plugins_dir"], host_->plugins_dir().string());
}

TEST_F(RunnerTest, NotInitializedGetsExactlyOneRetry) {
  host_->write_class("a.py", "A", "    order = 1");
  const nlohmann::json not_init = {{"status", "error"}, {"message", "not initialized"}};
  host_->set_knobs({{"replies", {{"execute", {not_init}}}}});
  discover();
  ASSERT_EQ(found_.plugins.size(), 1u);
  EXPECT_EQ(display(plugin(0).execute(data_)), "ok");
  EXPECT_EQ(host_->ops(), (Ops{"list", "init:A", "execute:A", "init:A", "execute:A"}));

  // Scripted replies count per process: the next two executes are refused.
  host_->set_knobs({{"replies", {{"execute", {not_init, not_init, not_init}}}}});
  EXPECT_EQ(display(plugin(0).execute(data_)), "Plugin error: A: not initialized");
  EXPECT_EQ(host_->ops().size(), 8u);
  EXPECT_EQ(host_->ops().back(), "execute:A");
}

TEST_F(RunnerTest, FailedInitIsTriedAgainAtTheNextRun) {
  host_->write_class("a.py", "A", "    order = 1");
  host_->set_knobs({{"replies", {{"init", {{{"status", "error"}}}}}}});
  discover();
  EXPECT_EQ(display(plugin(0).execute(data_)), "Plugin error: A: init failed");
  EXPECT_EQ(display(plugin(0).execute(data_)), "ok");
  EXPECT_EQ(host_->ops(), (Ops{"list", "init:A", "init:A", "execute:A"}));
}

TEST_F(RunnerTest, TimeoutKillsTheChildAndTheNextRunRespawns) {
  host_->write_class("slow.py", "Slow", "    order = 1\n    timeout = 1",
                     "if zel_data['timestamp'] == 1: time.sleep(3)");
  host_->write_class("other.py", "Other", "    order = 2");
  discover();
  ASSERT_EQ(found_.plugins.size(), 2u);
  ASSERT_EQ(plugin(0).name(), "Other");  // listed in file order
  EXPECT_EQ(display(plugin(0).execute(data_)), "ok");
  const int first_pid = pid_.load();

  LogCapture cap;
  data_.timestamp = 1;
  EXPECT_EQ(display(plugin(1).execute(data_)), "Plugin timeout: Slow exceeded 1s");
  data_.timestamp = 2;
  EXPECT_EQ(display(plugin(1).execute(data_)), "ok");
  const auto respawned = cap.find("plugin runner respawned after failure");
  ASSERT_NE(respawned, nullptr);
  EXPECT_EQ(respawned->target, "tessorim_plugins::python_plugin");
  EXPECT_EQ(LogCapture::field(*respawned, "generation"), "2");
  const int second_pid = pid_.load();
  EXPECT_NE(second_pid, first_pid);
  EXPECT_EQ(LogCapture::field(*respawned, "pid"), std::to_string(second_pid));
  EXPECT_EQ(ops_of_pid(second_pid), (Ops{"list", "init:Slow", "execute:Slow"}));

  // The other plugin was initialised in the old generation: it inits again.
  EXPECT_EQ(display(plugin(0).execute(data_)), "ok");
  EXPECT_EQ(ops_of_pid(second_pid), (Ops{"list", "init:Slow", "execute:Slow", "init:Other", "execute:Other"}));
}

TEST_F(RunnerTest, PluginKeysReachLaterPluginsAndTheNextTick) {
  host_->write_class("a.py", "A", "    order = 1",
                     "if zel_data['timestamp'] == 1: zel_data['a_mark'] = 42; "
                     "zel_data['stats']['1001']['a_field'] = 'x'");
  host_->write_class("b.py", "B", "    order = 2", "zel_data['procs'] = 8");
  discover();
  ASSERT_EQ(found_.plugins.size(), 2u);
  data_.timestamp = 1;
  ASSERT_EQ(display(plugin(0).execute(data_)), "ok");
  ASSERT_EQ(display(plugin(1).execute(data_)), "ok");
  EXPECT_EQ(data_.procs, 8u);  // B's change reached the daemon's record

  auto requests = host_->requests();
  const auto& b_sees = requests.back()["request"]["zel_data"];
  EXPECT_EQ(b_sees["a_mark"], 42);
  EXPECT_EQ(b_sees["stats"]["1001"]["a_field"], "x");

  // The next tick: A no longer sets them, but the kept values travel again.
  data_.timestamp = 2;
  ASSERT_EQ(display(plugin(0).execute(data_)), "ok");
  requests = host_->requests();
  EXPECT_EQ(requests.back()["request"]["zel_data"]["a_mark"], 42);
  EXPECT_EQ(requests.back()["request"]["zel_data"]["stats"]["1001"]["a_field"], "x");

  // A "terminated" reply keeps the record and the kept keys as they were;
  // an "ok" reply whose document lacks the plugin key drops it.
  const nlohmann::json terminated = {{"status", "terminated"}, {"zel_data", {{"procs", 99}}}};
  const nlohmann::json ok_without_key = {{"status", "ok"}, {"zel_data", {{"procs", 4}}}};
  host_->set_knobs({{"replies", {{"execute", {terminated, ok_without_key}}}}});
  ASSERT_EQ(display(plugin(1).execute(data_)), "ok");
  EXPECT_EQ(data_.procs, 8u);
  ASSERT_EQ(display(plugin(1).execute(data_)), "ok");
  EXPECT_EQ(host_->requests().back()["request"]["zel_data"]["a_mark"], 42);
  EXPECT_EQ(data_.procs, 4u);
  ASSERT_EQ(display(plugin(1).execute(data_)), "ok");
  EXPECT_FALSE(host_->requests().back()["request"]["zel_data"].contains("a_mark"));
}

TEST_F(RunnerTest, RepliesAreReadByTheirLastMembers) {
  host_->write_class("a.py", "A", "    order = 1");
  discover();
  ASSERT_EQ(found_.plugins.size(), 1u);
  // The last "zel_data" counts, wherever "status" stands; a refused
  // "stats" keeps the record's but still yields the plugin's own fields.
  const std::string replies[] = {
      R"({"zel_data":{"procs":77},"zel_data":{"procs":3,"stats":{"1001":{"id":-1,"note":1}},"mark":2},"status":"ok"})",
      R"({"status":"ok","zel_data":{"procs":5},"zel_data":7})",
      R"({"status":"ok","zel_data":{"procs":6}} x)",
  };
  host_->set_knobs({{"raw_replies", {{"execute", replies}}}});
  const size_t containers = data_.stats.size();
  ASSERT_EQ(display(plugin(0).execute(data_)), "ok");
  EXPECT_EQ(data_.procs, 3u);
  EXPECT_EQ(data_.stats.size(), containers);
  LogCapture cap;
  ASSERT_EQ(display(plugin(0).execute(data_)), "ok");
  EXPECT_EQ(data_.procs, 3u);
  EXPECT_TRUE(cap.contains("plugin reply has no zel_data object; cycle record left unchanged"));
  const auto sent = host_->requests().back()["request"]["zel_data"];
  EXPECT_EQ(sent["mark"], 2);
  if (containers > 0 && data_.stats.count(1001)) {
    EXPECT_EQ(sent["stats"]["1001"]["note"], 1);
  }
  const std::string failed = display(plugin(0).execute(data_));
  EXPECT_NE(failed.find("parse runner response: trailing characters at line 1 column 40"), std::string::npos)
      << failed;
  EXPECT_EQ(data_.procs, 3u);
}

TEST_F(RunnerTest, StderrLinesAreRelogged) {
  host_->write_class("a.py", "A", "    order = 1");
  host_->set_knobs({{"stderr", {"TESSORIM_PLUGIN_LOG|WARNING|p1|a|b", "free text"}}});
  LogCapture cap;
  discover();
  ASSERT_TRUE(eventually([&] { return cap.contains("a|b") && cap.contains("free text"); }));
  const auto warn = cap.find("a|b");
  EXPECT_EQ(warn->level, LogLevel::Warn);
  EXPECT_EQ(warn->target, "python_plugin_runner");
  ASSERT_EQ(warn->fields.size(), 1u);
  EXPECT_EQ(warn->fields[0].name, "plugin_logger");
  EXPECT_EQ(warn->fields[0].value.raw(), "p1");
  EXPECT_EQ(cap.find("free text")->level, LogLevel::Debug);
}

TEST_F(RunnerTest, UntrustedRunnerScriptStartsNoChild) {
  host_->write_class("a.py", "A", "    order = 1");
  ::chmod(host_->script().c_str(), 0775);
  LogCapture cap;
  discover();
  EXPECT_TRUE(found_.plugins.empty());
  const auto warn = cap.find("Python plugin runner unavailable; skipping Python plugins");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, LogLevel::Warn);
  const std::string script = host_->script().string();
  EXPECT_EQ(LogCapture::field(*warn, "error"), "Configuration error: refusing to spawn plugin runner " + script + ": " +
                                                   script + " is group- or world-writable (mode 775)");
  EXPECT_FALSE(std::filesystem::exists(host_->log_path()));
  EXPECT_EQ(pid_.load(), 0);
}

TEST_F(RunnerTest, PluginsDirectoryUnderTmpIsRefused) {
  char tmpl[] = "/tmp/bridge-plugins-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  BridgeHost::write_file(std::string(tmpl) + "/a.py", "class A:\n    def execute(self, z, n): pass\n", 0644);
  ::unsetenv("TESSORIM_ROOT");
  Config c;
  c.plugins_dir = tmpl;
  LogCapture cap;
  found_ = discover_external_plugins(c, pid_);
  EXPECT_TRUE(found_.plugins.empty());
  const auto err = cap.find("Refusing to load Python plugins from untrusted directory");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->level, LogLevel::Error);
  EXPECT_EQ(err->target, "tessorim_server");
  EXPECT_EQ(LogCapture::field(*err, "plugins_dir"), tmpl);
  EXPECT_EQ(LogCapture::field(*err, "reason"), "/tmp is group- or world-writable (mode 1777)");
  EXPECT_FALSE(std::filesystem::exists(host_->log_path()));
  std::filesystem::remove_all(tmpl);
}

TEST_F(RunnerTest, DiscoveryChecksEveryCandidateFile) {
  host_->write_class("good.py", "Good", "    order = 5000\n    timeout = 0");
  host_->write_class("noorder.py", "NoOrder", "");
  host_->write_class("gw.py", "GroupWritable", "");
  ::chmod((host_->plugins_dir() / "gw.py").c_str(), 0664);
  host_->write_plugin("empty.py", "x = 1\n");
  host_->write_plugin("README.txt", "not a plugin\n");
  host_->write_plugin("x.pyc", "not a plugin\n");
  char tmpl[] = "/tmp/bridge-link-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::chmod(tmpl, 0755);
  BridgeHost::write_file(std::string(tmpl) + "/t.py", "class Linked:\n    def execute(self, z, n): pass\n", 0644);
  std::filesystem::create_symlink(std::string(tmpl) + "/t.py", host_->plugins_dir() / "link.py");

  LogCapture cap;
  discover();
  std::filesystem::remove_all(tmpl);
  ASSERT_EQ(found_.plugins.size(), 2u);
  EXPECT_EQ(plugin(0).name(), "Good");
  EXPECT_EQ(plugin(0).order(), 5000u);
  EXPECT_EQ(dynamic_cast<PythonPlugin&>(plugin(0)).timeout().secs, 1u);
  EXPECT_EQ(plugin(1).name(), "NoOrder");
  EXPECT_EQ(plugin(1).order(), 4294967295u);
  EXPECT_EQ(dynamic_cast<PythonPlugin&>(plugin(1)).timeout().secs, 30u);

  std::map<std::string, std::string> skipped;
  std::vector<std::string> discovered_orders;
  for (const auto& r : cap.records()) {
    if (r.message == "Skipping untrusted Python plugin")
      skipped[LogCapture::field(r, "plugin")] = LogCapture::field(r, "reason");
    if (r.message == "Discovered Python plugin")
      discovered_orders.push_back(LogCapture::field(r, "order") + "/" + LogCapture::field(r, "declared_order"));
  }
  const std::string dir = host_->plugins_dir().string();
  EXPECT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[dir + "/gw.py"], dir + "/gw.py is group- or world-writable (mode 664)");
  EXPECT_EQ(skipped[dir + "/link.py"], "/tmp is group- or world-writable (mode 1777)");
  EXPECT_EQ(discovered_orders, (std::vector<std::string>{"5000/Some(5000)", "4294967295/None"}));

  // The runner listed the two untrusted files too; its own check drops them.
  int refused = 0;
  for (const auto& r : cap.records())
    if (r.message == "Refusing to load untrusted Python plugin") ++refused;
  EXPECT_EQ(refused, 2);
  const auto unloaded = cap.find(
      "Trusted .py files loaded no Python plugin; the runner refused them or they define no plugin class (raise "
      "log_level to debug for the per-entry reason)");
  ASSERT_NE(unloaded, nullptr);
  EXPECT_EQ(LogCapture::field(*unloaded, "unloaded"), "empty.py");
}

TEST_F(RunnerTest, ListedFileOutsideTheCandidatesIsSkipped) {
  host_->write_class("a.py", "A", "");
  host_->write_plugin("helper.txt", "data\n");
  nlohmann::json list = {{"status", "ok"},
                         {"plugins", {{{"file", "helper.txt"}, {"class", "Sneaky"}}, {{"file", "a.py"}, {"class", "A"}}}}};
  host_->set_knobs({{"replies", {{"list", {list}}}}});
  LogCapture cap;
  discover();
  ASSERT_EQ(found_.plugins.size(), 1u);
  EXPECT_EQ(plugin(0).name(), "A");
  const auto skipped = cap.find("Skipping Python plugin from untrusted file");
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(LogCapture::field(*skipped, "plugin"), "Sneaky");
  EXPECT_EQ(LogCapture::field(*skipped, "file"), "helper.txt");
}

TEST_F(RunnerTest, ListFailureLeavesNoPluginsAndStopsTheRunner) {
  host_->write_class("a.py", "A", "");
  host_->set_knobs({{"replies", {{"list", {{{"status", "error"}}}}}}});
  LogCapture cap;
  discover();
  EXPECT_TRUE(found_.plugins.empty());
  const auto warn = cap.find("Python plugin discovery failed");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(LogCapture::field(*warn, "error"), "Configuration error: list failed: <no message>");
  EXPECT_TRUE(found_.runner.expired());
  EXPECT_EQ(pid_.load(), 0);
  EXPECT_EQ(host_->ops(), (Ops{"list", "shutdown"}));
}

TEST_F(RunnerTest, DbSchemaErrorKillsTheChild) {
  host_->write_class("a.py", "A", "");
  host_->set_knobs({{"replies", {{"execute", {{{"status", "db_schema_error"}, {"message", "no such table"}}}}}}});
  discover();
  const int first_pid = pid_.load();
  EXPECT_EQ(display(plugin(0).execute(data_)), "Plugin A hit DB schema error: no such table");
  host_->set_knobs(nlohmann::json::object());
  EXPECT_EQ(display(plugin(0).execute(data_)), "ok");
  EXPECT_NE(pid_.load(), first_pid);
  EXPECT_EQ(ops_of_pid(pid_.load()), (Ops{"list", "init:A", "execute:A"}));
}

TEST_F(RunnerTest, ChildExitingMidRequestIsReplacedAtTheNextRun) {
  host_->write_class("a.py", "A", "");
  discover();
  host_->set_knobs({{"exit_during", "execute"}});
  EXPECT_EQ(display(plugin(0).execute(data_)), "Configuration error: plugin runner closed stdout unexpectedly");
  host_->set_knobs(nlohmann::json::object());
  EXPECT_EQ(display(plugin(0).execute(data_)), "ok");

  // A child killed between two requests: the next one fails, the one after
  // that respawns.
  const int pid = pid_.load();
  ::kill(pid, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string failed = display(plugin(0).execute(data_));
  EXPECT_TRUE(failed == "Configuration error: plugin runner closed stdout unexpectedly" ||
              failed == "Configuration error: write to plugin runner: Broken pipe (os error 32)")
      << failed;
  EXPECT_EQ(display(plugin(0).execute(data_)), "ok");
  EXPECT_NE(pid_.load(), pid);
}

// A runner that no longer reads its input (stopped, or blocked on a full
// standard-error pipe) while the request is larger than the pipe holds:
// the write must end with the plugin's time-out, not hold the tick up.
TEST_F(RunnerTest, RunnerThatStopsReadingTimesOutTheWrite) {
  host_->write_class("a.py", "A", "    order = 1\n    timeout = 1");
  discover();
  ASSERT_EQ(found_.plugins.size(), 1u);
  ASSERT_EQ(display(plugin(0).execute(data_)), "ok");
  // Some megabytes of record: far more than the pipe and the runner's own
  // input buffer take.
  for (uint32_t id = 2000; id < 22000; ++id) data_.stats[id].id = id;
  const int pid = pid_.load();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);

  // Should the write never end, the runner is let go on after a long
  // while, so the test fails instead of hanging.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) ::kill(pid, SIGCONT);
  });
  const std::string result = display(plugin(0).execute(data_));
  {
    std::lock_guard<std::mutex> lock(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();

  EXPECT_EQ(result, "Plugin timeout: A exceeded 1s");
  EXPECT_EQ(display(plugin(0).execute(data_)), "ok");
  EXPECT_NE(pid_.load(), pid);
}

TEST_F(RunnerTest, ReplyThatIsNotJsonKeepsTheChild) {
  host_->write_class("a.py", "A", "");
  discover();
  ASSERT_EQ(display(plugin(0).execute(data_)), "ok");
  const int pid = pid_.load();
  host_->set_knobs({{"raw_replies", {{"execute", {"  not json  "}}}}});
  const std::string failed = display(plugin(0).execute(data_));
  EXPECT_EQ(failed.rfind("Configuration error: parse runner response: ", 0), 0u) << failed;
  EXPECT_NE(failed.find(" (raw: not json)"), std::string::npos) << failed;
  host_->set_knobs(nlohmann::json::object());
  EXPECT_EQ(display(plugin(0).execute(data_)), "ok");
  EXPECT_EQ(pid_.load(), pid);
}

// A plugin that prints to the runner's standard output puts a line before
// its reply. That line fails to parse; the reply behind it belongs to that
// run and must not be taken as the answer to the next request.
TEST_F(RunnerTest, StrayOutputLineDoesNotShiftLaterReplies) {
  host_->write_class("a.py", "A", "    order = 1",
                     "zel_data['procs'] = zel_data['timestamp']\n"
                     "        if zel_data['timestamp'] == 1: print('checking')");
  discover();
  ASSERT_EQ(found_.plugins.size(), 1u);
  data_.timestamp = 1;
  const std::string failed = display(plugin(0).execute(data_));
  EXPECT_NE(failed.find("parse runner response: "), std::string::npos) << failed;
  EXPECT_NE(failed.find("(raw: checking)"), std::string::npos) << failed;
  const int pid = pid_.load();
  // The late reply is written with the stray line, in one write; once the
  // reader thread sleeps in its next read, it has handed both on.
  ASSERT_TRUE(eventually([&] { return process_state(pid) == 'S' && stdout_readers_wait(); }));
  LogCapture cap;

  for (int64_t tick = 2; tick <= 3; ++tick) {
    data_.timestamp = tick;
    EXPECT_EQ(display(plugin(0).execute(data_)), "ok");
    EXPECT_EQ(data_.timestamp, tick);
    EXPECT_EQ(data_.procs, static_cast<uint32_t>(tick));
  }
  const auto dropped = cap.find("plugin runner output lines that answer no request were dropped");
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(LogCapture::field(*dropped, "lines"), "1");
  EXPECT_EQ(pid_.load(), pid);
}

TEST_F(RunnerTest, RequestWithoutClassTimesOutAsRunner) {
  host_->set_knobs({{"delay", {{"list", 3}}}});
  auto runner = PluginRunner::start(pid_);
  ASSERT_TRUE(runner.ok()) << runner.error().display();
  auto reply = (*runner)->request({{"op", "list"}, {"plugins_dir", "/nowhere"}}, RequestTimeout::seconds(1));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().display(), "Plugin timeout: <runner> exceeded 1s");
  EXPECT_TRUE((*runner)->needs_respawn());
  host_->set_knobs(nlohmann::json::object());
  auto again = (*runner)->request({{"op", "shutdown"}}, RequestTimeout::seconds(5));
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ((*runner)->generation(), 2u);
}

TEST_F(RunnerTest, CooperativeRunnerGetsNoSignalAtShutdown) {
  host_->write_class("a.py", "A", "");
  LogCapture cap;
  discover();
  const int pid = pid_.load();
  found_.plugins.clear();  // the last holder lets go
  EXPECT_EQ(pid_.load(), 0);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(cap.contains("plugin runner didn't exit on shutdown; sending SIGTERM"));
  EXPECT_EQ(host_->ops(), (Ops{"list", "shutdown"}));
}

TEST_F(RunnerTest, StubbornRunnerGetsSigtermThenSigkill) {
  host_->write_class("a.py", "A", "");
  host_->set_knobs({{"ignore_shutdown", true}, {"ignore_sigterm", true}});
  RunnerTimings timings;
  timings.exit_grace = std::chrono::milliseconds(300);
  timings.term_grace = std::chrono::milliseconds(300);
  discover(timings);
  const int pid = pid_.load();
  LogCapture cap;
  const auto start = std::chrono::steady_clock::now();
  found_.plugins.clear();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(600));
  const auto term = cap.find("plugin runner didn't exit on shutdown; sending SIGTERM");
  const auto kill = cap.find("plugin runner stuck; sending SIGKILL");
  ASSERT_NE(term, nullptr);
  ASSERT_NE(kill, nullptr);
  EXPECT_EQ(term->level, LogLevel::Warn);
  EXPECT_EQ(kill->level, LogLevel::Error);
  EXPECT_EQ(LogCapture::field(*term, "pid"), std::to_string(pid));
  EXPECT_EQ(pid_.load(), 0);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(RunnerTest, StubbornRunnerWithDefaultWaits) {
  host_->write_class("a.py", "A", "");
  host_->set_knobs({{"ignore_shutdown", true}, {"ignore_sigterm", true}});
  discover();
  LogCapture cap;
  const auto start = std::chrono::system_clock::now();
  found_.plugins.clear();
  const auto term = cap.find("plugin runner didn't exit on shutdown; sending SIGTERM");
  const auto kill = cap.find("plugin runner stuck; sending SIGKILL");
  ASSERT_NE(term, nullptr);
  ASSERT_NE(kill, nullptr);
  const auto at = [&](const LogRecord& r) { return std::chrono::duration<double>(r.time - start).count(); };
  EXPECT_NEAR(at(*term), 3.0, 0.5);
  EXPECT_NEAR(at(*kill), 6.0, 0.7);
  EXPECT_EQ(pid_.load(), 0);
}

}  // namespace
}  // namespace tessorim
