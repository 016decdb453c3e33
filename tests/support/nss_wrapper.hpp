// Test helper: runs tests of this binary again in a child whose system
// user database is a passwd and group file of the test's own, through
// nss_wrapper. The machine's own user database is never touched.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tessorim::testing {

// Set in the child run under nss_wrapper: the directory of its fixture.
inline constexpr const char* kNssFixtureEnv = "TESSORIM_NSS_FIXTURE";

inline bool nss_child() { return std::getenv(kNssFixtureEnv) != nullptr; }
inline std::filesystem::path nss_fixture() { return std::getenv(kNssFixtureEnv); }

// The library's path, or none when the package is not installed.
inline std::optional<std::string> find_nss_wrapper() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/usr/lib/aarch64-linux-gnu"}) {
    std::string p = std::string(dir) + "/libnss_wrapper.so";
    if (::access(p.c_str(), R_OK) == 0) return p;
  }
  return std::nullopt;
}

// Runs the tests matching `filter` in a child of this binary whose user
// database is `passwd` (and "<dir>/group") through nss_wrapper, and
// expects `expected_tests` of them to pass, none skipped.
inline void run_nss_child(const std::string& lib, const std::filesystem::path& dir,
                          const std::filesystem::path& passwd, const std::string& filter, int expected_tests) {
  SCOPED_TRACE(filter);
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  env_storage.push_back("LD_PRELOAD=" + lib);
  env_storage.push_back("NSS_WRAPPER_PASSWD=" + passwd.string());
  env_storage.push_back("NSS_WRAPPER_GROUP=" + (dir / "group").string());
  env_storage.push_back(std::string(kNssFixtureEnv) + "=" + dir.string());
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string out = (dir / "child.out").string();
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), filter_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  std::ifstream in(out);
  std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] " + std::to_string(expected_tests) + " test"), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

}  // namespace tessorim::testing
