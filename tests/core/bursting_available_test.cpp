// The bursting availability test over a table of host release files and
// flag states, under a simulated root.
#include "core/bursting/bursting_available.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/host_paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/simulated_root.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;
using testing::SimulatedRoot;

// States of the flag path that a case sets up before the call. The two link states differ only in
// whether the target exists, and the table expects false for the dangling one and true for the
// other, so the link entry alone must not count as the flag.
enum class Flag { Present, Missing, DanglingLink, LinkToFile };

// Rows fill these fields by position, so their order matters. An empty optional leaves the file
// out, while an empty string writes a file with no content.
struct Case {
  const char* name;
  std::optional<std::string> os_release;  // none: no file
  Flag flag;
  std::optional<std::string> redhat_release;
  bool available;
};

TEST(BurstingAvailable, DecidesFromReleaseFilesAndTheFlag) {
  if (!paths::simulated_host_build()) GTEST_SKIP() << "default build: TESSORIM_ROOT is compiled out";
  // This release passes the version test, so a row that uses it and expects false owes that to the
  // Ubuntu ID or to the flag.
  const std::string el86 = "AlmaLinux release 8.6 (Sky Tiger)\n";
  const std::string plain_os = "NAME=\"AlmaLinux\"\nID=\"almalinux\"\nID_LIKE=\"rhel centos fedora\"\n";
  // The first number word of at least 6 decides: "Linux 5.14 kernel release 8" passes over 5.14
  // and takes 8, while 7.9.2009 and 6.10 are taken and give false. 10.0 must pass although as text
  // it sorts before 8.
  const Case cases[] = {
      {"ubuntu on the ID line wins over everything", "NAME=\"Ubuntu\"\nID=ubuntu\n", Flag::Present, el86, false},
      {"ubuntu in capitals", "ID=\"Ubuntu\"\n", Flag::Present, el86, false},
      {"only the ID line counts", "ID=pop\nID_LIKE=\"ubuntu debian\"\nNAME=Ubuntu\n", Flag::Present, el86, true},
      {"no os-release, flag, release 8.6", std::nullopt, Flag::Present, el86, true},
      {"os-release without ubuntu", plain_os, Flag::Present, el86, true},
      {"release 7.9.2009", std::nullopt, Flag::Present, "CentOS Linux release 7.9.2009 (Core)\n", false},
      {"release 6.10", std::nullopt, Flag::Present, "CentOS release 6.10 (Final)\n", false},
      {"release 8.10", std::nullopt, Flag::Present, "Rocky Linux release 8.10 (Green Obsidian)\n", true},
      {"release 9.4", std::nullopt, Flag::Present, "AlmaLinux release 9.4 (Seafoam Ocelot)\n", true},
      {"release 10.0", std::nullopt, Flag::Present, "AlmaLinux release 10.0 (Purple Lion)\n", true},
      {"numbers below 6 are skipped", std::nullopt, Flag::Present, "Linux 5.14 kernel release 8\n", true},
      {"a plus sign is allowed", std::nullopt, Flag::Present, "release +9.1\n", true},
      {"no number word", std::nullopt, Flag::Present, "Fedora release rawhide (Rawhide)\n", false},
      {"empty release file", std::nullopt, Flag::Present, "", false},
      {"no release file", std::nullopt, Flag::Present, std::nullopt, false},
      {"flag missing", plain_os, Flag::Missing, el86, false},
      {"flag a dangling link", std::nullopt, Flag::DanglingLink, el86, false},
      {"flag a link to a file", std::nullopt, Flag::LinkToFile, el86, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRoot root;
    if (c.os_release) root.write(paths::kOsRelease, *c.os_release);
    if (c.redhat_release) root.write(paths::kRedhatRelease, *c.redhat_release);
    const std::filesystem::path flag = paths::host_path(paths::kBurstableFlag);
    // Creating a symlink does not create its parent directory. Making it for Missing too leaves
    // the flag itself as the one thing absent.
    std::filesystem::create_directories(flag.parent_path());
    switch (c.flag) {
      case Flag::Present: root.write(paths::kBurstableFlag, ""); break;
      case Flag::Missing: break;
      case Flag::DanglingLink: std::filesystem::create_symlink(root.path() / "nowhere", flag); break;
      case Flag::LinkToFile:
        root.write("/opt/kolvarenix/flag-target", "");
        std::filesystem::create_symlink(root.path() / "opt/kolvarenix/flag-target", flag);
        break;
    }
    // Capture starts after the setup, so the records checked below come from the call alone.
    LogCapture cap;
    EXPECT_EQ(bursting_available(paths::kBurstableFlag), c.available);
    EXPECT_TRUE(cap.records().empty()) << "the test logs nothing";
  }
}

}  // namespace
}  // namespace tessorim
