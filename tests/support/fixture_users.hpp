// Test helper: system users made for one test with useradd and removed
// with userdel when the fixture ends. Needs root (see run_as.hpp).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_as.hpp"

namespace tessorim::testing {

struct FixtureUser {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

class FixtureUsers {
 public:
  FixtureUsers() = default;
  ~FixtureUsers() {
    for (const auto& u : users_) run_locked({"/usr/sbin/userdel", u.name});
  }
  FixtureUsers(const FixtureUsers&) = delete;
  FixtureUsers& operator=(const FixtureUsers&) = delete;

  // Adds a user, without a home directory unless `home` names one (made
  // by useradd); the name gets this process's id appended so parallel
  // tests never meet. useradd picks the uid from `first_uid` up, far from
  // the uids (1001, 1500, ...) the history fixtures of parallel tests
  // write, whose names a report would otherwise take from these users.
  // False when useradd failed.
  bool add(const std::string& stem, FixtureUser& out, const std::string& home = "", uint32_t first_uid = 40000) {
    const std::string name = stem + std::to_string(::getpid());
    std::vector<std::string> argv = {"/usr/sbin/useradd", "--shell", "/usr/sbin/nologin"};
    if (home.empty()) {
      argv.push_back("--no-create-home");
    } else {
      argv.insert(argv.end(), {"--create-home", "--home-dir", home});
    }
    if (first_uid > 0) argv.insert(argv.end(), {"-K", "UID_MIN=" + std::to_string(first_uid)});
    argv.push_back(name);
    if (!run_locked(argv)) return false;
    struct passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) return false;
    out = FixtureUser{name, pw->pw_uid, pw->pw_gid};
    users_.push_back(out);
    return true;
  }

 private:
  // useradd and userdel give up when another run holds the user database
  // lock (exit 10); parallel tests retry for a while.
  static bool run_locked(const std::vector<std::string>& argv) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      ProgramRun r = run_program(argv);
      if (r.exit_code == 0) return true;
      if (r.exit_code != 10 && r.exit_code != 1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::vector<FixtureUser> users_;
};

}  // namespace tessorim::testing
