// A simulated host for plugin-bridge tests: a root-owned 0755 folder
// (never below a group- or world-writable folder such as /tmp, which fails
// every trust check) holding the stand-in runner at its fixed path, a
// plugins folder, the runner's request log and its knob file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "tests/support/trusted_dir.hpp"

namespace tessorim::testing {

class BridgeHost {
 public:
  BridgeHost() {
    static std::atomic<int> counter{0};
    const char* build = std::getenv("TESSORIM_BUILD_DIR");
    build_dir_ = build != nullptr ? build : ".";
    const std::filesystem::path base = trusted_scratch_base(build_dir_);
    root_ = base / ("bridge-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    make_dir(root_);
    for (const char* d : {"/usr", "/usr/share", "/usr/share/tessorim3", "/usr/share/tessorim3/scripts", "/plugins",
                          "/etc", "/etc/sysconfig", "/etc/sysconfig/tessorim.config"})
      make_dir(root_.string() + d);
    std::filesystem::copy_file(build_dir_ / "testing/bridge/tessorim-plugin-runner", script(),
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(script().c_str(), 0755);
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
    ::setenv("TESSORIM_TEST_RUNNER_LOG", log_path().c_str(), 1);
    ::setenv("TESSORIM_TEST_RUNNER_KNOBS", knobs_path().c_str(), 1);
    ::unsetenv("TESSORIM_PLUGIN_CONFIG_DIR");
  }
  ~BridgeHost() {
    ::unsetenv("TESSORIM_ROOT");
    ::unsetenv("TESSORIM_TEST_RUNNER_LOG");
    ::unsetenv("TESSORIM_TEST_RUNNER_KNOBS");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static bool is_root() { return ::geteuid() == 0; }


  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path script() const { return root_ / "usr/share/tessorim3/scripts/tessorim-plugin-runner"; }
  std::filesystem::path plugins_dir() const { return root_ / "plugins"; }
  std::filesystem::path log_path() const { return root_ / "requests.log"; }
  std::filesystem::path knobs_path() const { return root_ / "knobs.json"; }

  // Settings whose plugins directory is the simulated host's.
  Config config() const {
    Config c;
    c.plugins_dir = "/plugins";
    return c;
  }

  void write_plugin(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    write_file(plugins_dir() / name, text, mode);
  }
  // A plugin class with the given attributes whose execute runs `body`
  // (Python statements, indented by the caller's text being one line each).
  void write_class(const std::string& file, const std::string& cls, const std::string& attrs,
                   const std::string& body = "pass") const {
    write_plugin(file, "import time\nclass " + cls + ":\n" + attrs + "\n    def execute(self, zel_data, now):\n        " +
                           body + "\n");
  }
  void set_knobs(const nlohmann::json& knobs) const { write_file(knobs_path(), knobs.dump(), 0644); }

  // Every logged request, in order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto entry = nlohmann::json::parse(line);
      if (entry.contains("request")) out.push_back(entry);
    }
    return out;
  }
  // "op" or "op:class" of every logged request.
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& e : requests()) {
      const auto& r = e["request"];
      std::string s = r.value("op", "");
      if (r.contains("class")) s += ":" + r["class"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }

  static void write_file(const std::filesystem::path& p, const std::string& text, mode_t mode) {
    {
      std::ofstream out(p, std::ios::trunc);
      out << text;
    }
    ::chmod(p.c_str(), mode);
  }
  static void make_dir(const std::filesystem::path& p) {
    std::filesystem::create_directories(p);
    ::chmod(p.c_str(), 0755);
  }

 private:
  std::filesystem::path build_dir_;
  std::filesystem::path root_;
};

#define SKIP_UNLESS_ROOT()                                                                   \
  do {                                                                                       \
    if (!::tessorim::testing::BridgeHost::is_root())                                         \
      GTEST_SKIP() << "needs root: trust checks require root-owned fixtures (CI runs as root)"; \
  } while (0)

// Waits up to two seconds for a condition that another thread brings about.
template <typename F>
bool eventually(F&& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace tessorim::testing
