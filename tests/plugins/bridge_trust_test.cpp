// The file and directory trust checks on root-owned fixtures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "plugins/bridge/trust_check.hpp"
#include "tests/plugins/bridge_fixture.hpp"

namespace tessorim {
namespace {

using testing::BridgeHost;

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  EXPECT_EQ(check_trusted_dir(file_.string()), std::nullopt);
  EXPECT_EQ(check_trusted_dir("/"), std::nullopt);
}

TEST_F(TrustTest, FileReasons) {
  ::chmod(file_.c_str(), 0664);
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
  EXPECT_EQ(check_trusted_file(std::string("/a\0b", 4)), std::string("/a\0b", 4) + " contains an interior NUL");

  ::chmod(dir_.c_str(), 0775);
  EXPECT_EQ(check_trusted_file(file_.string()),
            "ancestor " + dir_.string() + " is group- or world-writable (mode 775)");
  ::chmod(dir_.c_str(), 01777);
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
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path tmp_file = std::filesystem::path(tmpl) / "t.py";
  BridgeHost::write_file(tmp_file, "x = 1\n", 0644);
  ::chmod(tmpl, 0755);
  const auto bad_link = host_->root() / "bad.py";
  std::filesystem::create_symlink(tmp_file, bad_link);
  EXPECT_EQ(check_trusted_file(bad_link.string()), "ancestor /tmp is group- or world-writable (mode 1777)");
  std::filesystem::remove_all(tmpl);
}

TEST_F(TrustTest, DirectoryReasons) {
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
  EXPECT_EQ(check_trusted_dir(link.string()), link.string() + " is a symlink");

  char tmpl[] = "/tmp/bridge-trust-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  EXPECT_EQ(check_trusted_dir(tmpl), "/tmp is group- or world-writable (mode 1777)");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tessorim
