// End to end: the daemon detached on a simulated root with the stand-in
// plugin runner and one external plugin; it ticks, `tessorim-server stop`
// ends it, and the runner's request log and the daemon's log tell the story.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/server/daemon_test_support.hpp"
#include "tests/support/trusted_dir.hpp"

namespace tessorim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Blank lines and lines that fail to parse are skipped. The log may be read while it is still
// being written, so a record caught half written is dropped here and picked up whole by a later
// call.
std::vector<json> read_json_lines(const std::filesystem::path& p) {
  std::vector<json> out;
  std::istringstream in(testing::read_file(p));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    try {
      out.push_back(json::parse(line));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// The operation's name is taken from the request's "op" key, or from "command" when "op" is
// absent, so {"request":{"command":"list"}} counts towards "list". Records without a "request",
// such as signal records, are ignored.
size_t count_ops(const std::vector<json>& lines, const std::string& op) {
  size_t n = 0;
  for (const auto& l : lines)
    if (l.contains("request") && l["request"].value("op", l["request"].value("command", "")) == op) ++n;
  return n;
}

TEST(DaemonEndToEnd, TicksWithAnExternalPluginAndStopsInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the plugin runner and plugins must be root-owned";
  const char* build_env = std::getenv("TESSORIM_BUILD_DIR");
  const std::filesystem::path build = build_env ? build_env : TESSORIM_TEST_BUILD_DIR;
  const char* source_env = std::getenv("TESSORIM_SOURCE_DIR");
  const std::filesystem::path source = source_env ? source_env : TESSORIM_TEST_SOURCE_DIR;

  // The root must sit where every folder above it is root's and not
  // writable by others (so not under /tmp).
  std::string tmpl = (testing::trusted_scratch_base(build) / "e2e-daemon-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so root must be built from tmpl after this call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path root = tmpl;
  // Runs on a failed ASSERT too, since that returns from the test. The pid stays 0 until the
  // daemon's own is known, and the pid > 0 test matters because kill with 0 would signal the
  // test's whole process group. The error_code overload keeps remove_all from throwing inside a
  // destructor.
  struct Cleanup {
    std::filesystem::path root;
    pid_t pid = 0;
    ~Cleanup() {
      if (pid > 0 && !testing::process_gone(pid)) ::kill(pid, SIGKILL);
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  } cleanup{root};

  const std::string install = (build / "testing/bridge/install-runner").string() + " " + root.string() + " >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0);
  const auto plugins = root / "usr/share/tessorim/plugins";
  std::filesystem::create_directories(plugins);
  // Walks up from plugins through tessorim and share to usr, stopping before root, so that the
  // modes don't depend on the umask.
  for (auto p = plugins; p != root; p = p.parent_path()) ::chmod(p.c_str(), 0755);
  std::filesystem::copy_file(build / "testing/bridge/plugins/sample_counter.py", plugins / "sample_counter.py");
  ::chmod((plugins / "sample_counter.py").c_str(), 0644);

  testing::write_file(root / "etc/sysconfig/tessorim2", "db_path=/var/zel/tessorim2.db\ninterval=1\nenv=testing\n");
  std::filesystem::create_directories(root / "var/run");
  std::filesystem::create_directories(root / "var/log");
  std::filesystem::create_directories(root / "var/zel");
  std::filesystem::create_directories(root / "proc/zel");
  std::filesystem::copy_file(source / "testing/fixtures/proc_zel/host/proc/zel/list", root / "proc/zel/list");

  const auto pid_file = root / "var/run/tessorim.pid";
  const auto runner_log = root / "runner.log";
  const std::vector<std::pair<std::string, std::string>> env = {{"TESSORIM_TEST_RUNNER_LOG", runner_log.string()}};

  testing::RunResult started =
      testing::run_daemon(root, {"-p", pid_file.string(), "--plugins", "SampleCounter", "start"}, env);
  ASSERT_EQ(started.status, 0) << started.err;
  // atol gives 0 for an empty or non-numeric file, which the next assertion rejects. Once the pid
  // is stored, an early return from the test also kills the daemon.
  cleanup.pid = static_cast<pid_t>(std::atol(testing::read_file(pid_file).c_str()));
  ASSERT_GT(cleanup.pid, 0);

  // Let it tick a few times.
  auto deadline = std::chrono::steady_clock::now() + 8s;
  // Running out of time is not a failure here: the loop just ends, the daemon is still stopped,
  // and the "execute" count below reports the shortfall.
  while (count_ops(read_json_lines(runner_log), "execute") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);

  testing::RunResult stopped = testing::run_daemon(root, {"stop", "-p", pid_file.string()}, env);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // Checked without waiting, so stop must return only after the daemon has gone.
  EXPECT_TRUE(testing::process_gone(cleanup.pid));
  EXPECT_FALSE(std::filesystem::exists(pid_file));

  // Read again after the stop, so that records written during shutdown are included.
  auto lines = read_json_lines(runner_log);
  EXPECT_GE(count_ops(lines, "list"), 1u) << testing::read_file(runner_log);
  EXPECT_GE(count_ops(lines, "init"), 1u);
  EXPECT_GE(count_ops(lines, "execute"), 2u);
  bool got_usr2 = false;
  // Request records have no "signal" key and yield the empty default.
  for (const auto& l : lines)
    if (l.value("signal", "") == "SIGUSR2") got_usr2 = true;
  EXPECT_TRUE(got_usr2) << "the stop signal is forwarded to the plugin runner";

  const std::string log = testing::read_file(root / "var/log/tessorim3.log");
  EXPECT_NE(log.find(" INFO tessorim-server starting version=\"3.0.0\""), std::string::npos);
  EXPECT_NE(log.find(" INFO Plugin pipeline built count=1 explicit_plugins=true"), std::string::npos) << log;
  // The newline in the pattern requires the message to end there, with no fields after it.
  EXPECT_NE(log.find(" INFO Shutting down plugins\n"), std::string::npos);
  EXPECT_NE(log.find(" INFO tessorim-server stopped\n"), std::string::npos);
  // Covers the whole run, from start to shutdown.
  EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
}

}  // namespace
}  // namespace tessorim
