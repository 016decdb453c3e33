// The file and directory trust checks on root-owned fixtures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/host_paths.hpp"
#include "plugins/bridge/trust_check.hpp"
#include "tests/plugins/bridge_fixture.hpp"

namespace tessorim {
namespace {

using testing::BridgeHost;

// Changes mode bits, owners and symlinks on real files, then compares the exact refusal text from
// check_trusted_file and check_trusted_dir, with nullopt meaning a pass. SetUp gives each test its
// own root with a directory d and a 0644 file in it, and the tests break one thing at a time and
// put it back before the next case. The file check puts "ancestor " before a failing parent
// directory, while the directory check names the failing path alone. The last test moves
// TESSORIM_ROOT to show where the upward walk ends.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests chown to uid 4321 and expect what the process creates to belong to uid 0, so they
    // need root.
    SKIP_UNLESS_ROOT();
    host_ = std::make_unique<BridgeHost>();
    dir_ = host_->root() / "d";
    BridgeHost::make_dir(dir_);
    file_ = dir_ / "f.py";
    BridgeHost::write_file(file_, "x = 1\n", 0644);
  }
  std::unique_ptr<BridgeHost> host_;
  std::filesystem::path dir_, file_;
};

TEST_F(TrustTest, TrustedFileAndDirectoryPass) {
  EXPECT_EQ(check_trusted_file(file_.string()), std::nullopt);
  EXPECT_EQ(check_trusted_dir(dir_.string()), std::nullopt);
  // The directory check does not insist on a directory: a regular file passes on owner and mode
  // alone.
  EXPECT_EQ(check_trusted_dir(file_.string()), std::nullopt);
  EXPECT_EQ(check_trusted_dir("/"), std::nullopt);
}

TEST_F(TrustTest, FileReasons) {
  ::chmod(file_.c_str(), 0664);
  // One write bit is enough to fail: 0664 sets only the group's (020), 0646 below only the others'
  // (002).
  EXPECT_EQ(check_trusted_file(file_.string()), file_.string() + " is group- or world-writable (mode 664)");
  ::chmod(file_.c_str(), 0646);
  EXPECT_EQ(check_trusted_file(file_.string()), file_.string() + " is group- or world-writable (mode 646)");
  ::chmod(file_.c_str(), 0644);
  // The owner test comes before the mode test.
  ASSERT_EQ(::chown(file_.c_str(), 4321, 0), 0);
  ::chmod(file_.c_str(), 0666);
  EXPECT_EQ(check_trusted_file(file_.string()), file_.string() + " is owned by uid 4321, not root");
  ASSERT_EQ(::chown(file_.c_str(), 0, 0), 0);
  ::chmod(file_.c_str(), 0644);

  const std::string missing = (dir_ / "missing.py").string();
  EXPECT_EQ(check_trusted_file(missing), "cannot open " + missing + ": No such file or directory (os error 2)");
  // The explicit length 4 keeps the byte after the NUL. Built from a plain C string, the path
  // would end at "/a" and the case would test nothing.
  EXPECT_EQ(check_trusted_file(std::string("/a\0b", 4)), std::string("/a\0b", 4) + " contains an interior NUL");

  ::chmod(dir_.c_str(), 0775);
  EXPECT_EQ(check_trusted_file(file_.string()),
            "ancestor " + dir_.string() + " is group- or world-writable (mode 775)");
  ::chmod(dir_.c_str(), 01777);
  // The sticky bit is no excuse: 01777 still has both write bits, and the message prints all four
  // digits.
  EXPECT_EQ(check_trusted_file(file_.string()),
            "ancestor " + dir_.string() + " is group- or world-writable (mode 1777)");
  ::chmod(dir_.c_str(), 0755);
  ASSERT_EQ(::chown(dir_.c_str(), 4321, 0), 0);
  EXPECT_EQ(check_trusted_file(file_.string()), "ancestor " + dir_.string() + " is owned by uid 4321, not root");
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
}

TEST_F(TrustTest, FileThroughSymlinkIsJudgedByItsTarget) {
  const auto link = host_->root() / "link.py";
  std::filesystem::create_symlink(file_, link);
  EXPECT_EQ(check_trusted_file(link.string()), std::nullopt);

  char tmpl[] = "/tmp/bridge-trust-XXXXXX";
  // mkdtemp writes the final name into the array, so tmpl must be a writable buffer and not a
  // string literal.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path tmp_file = std::filesystem::path(tmpl) / "t.py";
  BridgeHost::write_file(tmp_file, "x = 1\n", 0644);
  ::chmod(tmpl, 0755);
  const auto bad_link = host_->root() / "bad.py";
  std::filesystem::create_symlink(tmp_file, bad_link);
  // The link sits in the fixture's root, yet the reason names /tmp, a parent of the target. The
  // expected text relies on the host's /tmp having mode 1777.
  EXPECT_EQ(check_trusted_file(bad_link.string()), "ancestor /tmp is group- or world-writable (mode 1777)");
  std::filesystem::remove_all(tmpl);
}

TEST_F(TrustTest, DirectoryReasons) {
  // The path opens the message, so an empty one leaves a leading space.
  EXPECT_EQ(check_trusted_dir(""), " is not an absolute path");
  EXPECT_EQ(check_trusted_dir("plugins"), "plugins is not an absolute path");
  const std::string missing = (dir_ / "nope").string();
  EXPECT_EQ(check_trusted_dir(missing), "cannot lstat " + missing + ": No such file or directory (os error 2)");

  ::chmod(dir_.c_str(), 0775);
  EXPECT_EQ(check_trusted_dir(dir_.string()), dir_.string() + " is group- or world-writable (mode 775)");
  // A writable ancestor fails the files below it too.
  EXPECT_EQ(check_trusted_dir(file_.string()), dir_.string() + " is group- or world-writable (mode 775)");
  ::chmod(dir_.c_str(), 0755);

  const auto link = host_->root() / "dlink";
  std::filesystem::create_symlink(dir_, link);
  // Unlike the file check, the directory check refuses a link even when its target would pass.
  EXPECT_EQ(check_trusted_dir(link.string()), link.string() + " is a symlink");

  char tmpl[] = "/tmp/bridge-trust-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  EXPECT_EQ(check_trusted_dir(tmpl), "/tmp is group- or world-writable (mode 1777)");
  std::filesystem::remove_all(tmpl);
}

// A simulated root usually lies below /tmp (mode 1777). In a simulated-host
// build the walks stop at the root, which is itself checked; on a host (and
// for paths outside the root) they go on up to "/".
TEST_F(TrustTest, AncestorWalksEndAtTheSimulatedRoot) {
  // The root is put below /tmp on purpose: a walk that goes past it meets a 1777 directory and
  // fails, which shows where it stopped.
  char tmpl[] = "/tmp/bridge-sim-root-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root(tmpl);
  const std::filesystem::path plugins = root / "usr/share/tessorim/plugins";
  for (const auto& d : {root / "usr", root / "usr/share", root / "usr/share/tessorim", plugins})
    BridgeHost::make_dir(d);
  ::chmod(tmpl, 0755);
  BridgeHost::write_file(plugins / "p.py", "x = 1\n", 0644);
  ::setenv("TESSORIM_ROOT", tmpl, 1);

  const std::optional<std::string> tmp_reason = "/tmp is group- or world-writable (mode 1777)";
  const bool simulated = paths::simulated_host_build();
  EXPECT_EQ(check_trusted_dir(plugins.string()), simulated ? std::nullopt : tmp_reason);
  EXPECT_EQ(check_trusted_dir((plugins / "p.py").string()), simulated ? std::nullopt : tmp_reason);
  EXPECT_EQ(check_trusted_file((plugins / "p.py").string()),
            simulated ? std::nullopt : std::optional<std::string>("ancestor " + *tmp_reason));
  // A trailing separator in the variable changes nothing.
  ::setenv("TESSORIM_ROOT", (root.string() + "/").c_str(), 1);
  // In a simulated build this passes only if "root/" and "root" count as the same place; otherwise
  // the walk would go on to /tmp.
  EXPECT_EQ(check_trusted_dir(plugins.string()), simulated ? std::nullopt : tmp_reason);
  // The root itself is checked like any ancestor.
  ::chmod(tmpl, 0775);
  // Both builds expect the same text here, because a walk going up meets the root before /tmp.
  EXPECT_EQ(check_trusted_dir(plugins.string()), root.string() + " is group- or world-writable (mode 775)");
  EXPECT_EQ(check_trusted_file((plugins / "p.py").string()),
            "ancestor " + root.string() + " is group- or world-writable (mode 775)");
  ::chmod(tmpl, 0755);
  // A path outside the root is walked up to "/".
  char other[] = "/tmp/bridge-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(other), nullptr);
  ::chmod(other, 0755);
  EXPECT_EQ(check_trusted_dir(other), tmp_reason);

  ::setenv("TESSORIM_ROOT", host_->root().c_str(), 1);
  // The variable points back at the fixture's root before the directory it named is deleted.
  std::filesystem::remove_all(other);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tessorim
