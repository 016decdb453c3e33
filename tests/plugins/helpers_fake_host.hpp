// Test fixture: a simulated root with the stand-in helper programs at
// their fixed paths, a fixture folder for their replies and failure
// modes, and the call log that shows how often each helper ran.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/host_paths.hpp"
#include "plugins/helpers/helper_runner.hpp"

namespace tessorim::testing {

class FakeHelperHost {
 public:
  FakeHelperHost() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessorim-helpers-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    root_ = made ? std::filesystem::path(made) : std::filesystem::path();
    fixtures_ = root_ / "var/lib/fakehelpers";
    const char* old = std::getenv("TESSORIM_ROOT");
    if (old) old_root_ = old;
    had_root_ = old != nullptr;
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
    const char* build = std::getenv("TESSORIM_BUILD_DIR");
    const std::filesystem::path install =
        std::filesystem::path(build ? build : ".") / "testing/helpers/install-fake-helpers";
    auto r = ProcessHelperRunner().run(install.string(), {root_.string()}, 10);
    installed_ = r.ok() && r.value().status.success();
  }
  ~FakeHelperHost() {
    if (had_root_) {
      ::setenv("TESSORIM_ROOT", old_root_.c_str(), 1);
    } else {
      ::unsetenv("TESSORIM_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeHelperHost(const FakeHelperHost&) = delete;
  FakeHelperHost& operator=(const FakeHelperHost&) = delete;

  bool installed() const { return installed_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& fixtures() const { return fixtures_; }

  // The full paths of the three helpers under the root.
  static std::string cpapi() { return paths::host_path(paths::kCpapiHelper).string(); }
  static std::string vex() { return paths::host_path(paths::kVexHelper).string(); }
  static std::string qm() { return paths::host_path(paths::kQmHelper).string(); }

  // The reply of `helper` ("cpapi", "vex", "qm") to `sub`, for any
  // arguments or (with `args`, joined by "+") for exactly these.
  void reply(const std::string& helper, const std::string& sub, const std::string& bytes,
             const std::string& args = "") const {
    write(helper + "/" + sub + (args.empty() ? "" : "." + args) + ".json", bytes);
  }
  // The failure modes of `helper` `sub` as a JSON object text.
  void mode(const std::string& helper, const std::string& sub, const std::string& json) const {
    write(helper + "/" + sub + ".mode", json);
  }

  // Every logged call, one line each: ["cpapi","resellers"].
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(fixtures_ / "calls.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The pid a helper or its grandchild wrote, or -1.
  pid_t read_pid(const std::string& name) const {
    std::ifstream in(fixtures_ / name);
    long pid = -1;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

 private:
  void write(const std::string& name, const std::string& bytes) const {
    const auto p = fixtures_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::filesystem::path root_;
  std::filesystem::path fixtures_;
  std::string old_root_;
  bool had_root_ = false;
  bool installed_ = false;
};

// True while a process with this pid exists and has not ended: a zombie
// left to another parent (init in a container) counts as gone.
inline bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return false;
  const char state = content[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace tessorim::testing
