// Runs a piece of a test where a shared library cannot be loaded: in a
// forked process with a mount namespace of its own, /dev/null bound over
// every copy of the library in the loader's usual folders. For the client
// libraries the programs load on first use.
#pragma once

#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/run_as.hpp"

namespace tessorim::testing {

struct HiddenLibraryRun {
  // False when the process had loaded the library already, or no mount
  // namespace could hide it; `why` says which.
  bool ran = false;
  std::string why;
  // What `body` returned.
  std::string text;
};

namespace hidden_library_detail {

inline bool hide(const std::string& soname) {
  const int flags = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
  if (::unshare(flags) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  for (const char* top : {"/lib", "/usr/lib", "/lib64", "/usr/lib64", "/usr/local/lib"}) {
    dirs.emplace_back(top);
    for (const auto& sub : std::filesystem::directory_iterator(top, ec))
      if (sub.path().filename().string().ends_with("-linux-gnu")) dirs.push_back(sub.path());
  }
  bool hidden = false;
  for (const auto& dir : dirs) {
    const auto real = std::filesystem::canonical(dir / soname, ec);
    if (ec) continue;
    if (::mount("/dev/null", real.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    hidden = true;
  }
  return hidden;
}

}  // namespace hidden_library_detail

// Runs `body` in a child process that cannot load `soname`.
inline HiddenLibraryRun run_without_library(const std::string& soname, const std::function<std::string()>& body) {
  HiddenLibraryRun run;
  if (::dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD) != nullptr) {
    run.why = "an earlier test of this process loaded " + soname + "; run this test on its own";
    return run;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    run.why = "no pipe";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    run.why = "no fork";
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // A first byte of 1 says the library is hidden and `body` ran.
    const std::string text = hidden_library_detail::hide(soname) ? "\x01" + body() : std::string("\x00", 1);
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (got.empty() || got[0] != '\x01') {
    run.why = "no mount namespace to hide " + soname + " in";
    return run;
  }
  run.ran = true;
  run.text = got.substr(1);
  return run;
}

}  // namespace tessorim::testing

// Runs `body` (returning a text) without the library `soname`; the test
// ends unless that can be set up: a failure under CI, a skip elsewhere.
#define TESSORIM_RUN_WITHOUT_LIBRARY(result, soname, body)                                      \
  const ::tessorim::testing::HiddenLibraryRun result =                                          \
      ::tessorim::testing::run_without_library(soname, body);                                   \
  if (!result.ran) {                                                                            \
    if (::tessorim::testing::running_under_ci()) FAIL() << result.why;                          \
    GTEST_SKIP() << result.why;                                                                 \
  }
