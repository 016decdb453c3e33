// The file and folder helpers: whole writes through short writes, and
// folder listings with their OS errors.
#include "core/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/texts/os_error.hpp"
#include "tests/core/foundation_temp_dir.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteAll, DeliversEveryByteThroughAPipe) {
  // A pipe takes far less than this per write, so the loop must go on
  // after short writes.
  const std::string text(1 << 20, 'x');
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  auto written = write_all(fds[1], text);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(written.ok()) << written.error().display();
  EXPECT_EQ(received.size(), text.size());
}

TEST(WriteAll, FailureCarriesTheOsError) {
  testing::TempDir dir;
  const fs::path path = dir.write("ro", "");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto written = write_all(fd, "abc");
  ::close(fd);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code(), EBADF);
  EXPECT_EQ(written.error().display(), os_error_text(EBADF));
}

TEST(ListDir, NamesWithoutDotEntriesAndTheOsErrors) {
  testing::TempDir dir;
  dir.write("a", "");
  dir.write("sub/b", "");
  auto names = list_dir(dir.path());
  ASSERT_TRUE(names.ok()) << names.error().display();
  EXPECT_EQ(sorted(names.value()), (std::vector<std::string>{"a", "sub"}));

  struct Case {
    const char* name;
    int code;
  } cases[] = {{"missing", ENOENT}, {"a", ENOTDIR}};
  for (const Case& c : cases) {
    auto failed = list_dir(dir / c.name);
    ASSERT_FALSE(failed.ok()) << c.name;
    EXPECT_EQ(failed.error().code(), c.code) << c.name;
  }
}

TEST(ListDir, BelowAnOpenFolderNeverFollowsALink) {
  testing::TempDir dir;
  dir.write("real/inside", "");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const int parent = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  auto real = list_dir_at(parent, "real");
  auto link = list_dir_at(parent, "link");
  ::close(parent);
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real.value(), (std::vector<std::string>{"inside"}));
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(link.error().code() == ELOOP || link.error().code() == ENOTDIR) << link.error().display();
}

TEST(ListDir, OpenFolderIsClosedAfterTheListing) {
  testing::TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto names = list_open_dir(fd);
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names.value().empty());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tessorim
