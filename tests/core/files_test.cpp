// The file and folder helpers: whole writes through short writes, whole
// file replacement with its options, and folder listings with their OS
// errors.
#include "core/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/texts/os_error.hpp"
#include "tests/core/foundation_temp_dir.hpp"
#include "tests/support/file_size_limit.hpp"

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

TEST(WriteAllUntil, DeliversToAReaderAndGivesUpOnOneThatStopsReading) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string text(1 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    const int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags & ~O_NONBLOCK);
    char buf[65536];
    while (received.size() < text.size()) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  auto written = write_all_until(fds[1], text, std::nullopt);
  reader.join();
  ASSERT_TRUE(written.ok()) << written.error().display();
  EXPECT_EQ(received.size(), text.size());

  // Nobody reads now: the pipe fills and the deadline ends the wait.
  auto stuck = write_all_until(fds[1], text, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().code(), ETIMEDOUT);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> names_in(const fs::path& dir) {
  auto names = list_dir(dir);
  return names.ok() ? sorted(names.value()) : std::vector<std::string>{"<unlistable>"};
}

TEST(UniqueFd, ClosesOnceAndReleasesWithoutClosing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    EXPECT_EQ(write_end.release(), fds[1]);
    EXPECT_FALSE(write_end.open());
    read_end.reset();
    EXPECT_FALSE(read_end.open());
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  }
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);  // released, so still open
  ::close(fds[1]);
}

TEST(ReplaceFile, FixedTemporaryReplacesLeftoversAndLinksAndIsLeftOnAFailedWrite) {
  testing::TempDir dir;
  const fs::path target = dir / "f";
  const fs::path victim = dir.write("victim", "keep");
  fs::create_symlink(victim, replace_temp_path(target));
  ASSERT_TRUE(replace_file(target, "new").ok());
  EXPECT_EQ(read_text(dir / "f"), "new");
  EXPECT_EQ(read_text(dir / "victim"), "keep");
  EXPECT_FALSE(fs::exists(replace_temp_path(target)));
  EXPECT_EQ(mode_of(target) & 0022, 0u);  // 0644 less the umask

  // A folder at the target fails the rename; the temporary file stays for
  // the next replace to remove and the folder is untouched.
  fs::create_directories(dir / "d" / "inside");
  auto renamed = replace_file(dir / "d", "x");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().step, ReplaceStep::Rename);
  EXPECT_EQ(renamed.error().temp, replace_temp_path(dir / "d"));
  EXPECT_TRUE(fs::exists(replace_temp_path(dir / "d")));
  EXPECT_TRUE(fs::is_directory(dir / "d" / "inside"));
}

TEST(ReplaceFile, FailuresNameTheStepAndKeepTheTarget) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    fs::path path;
    ReplaceStep step;
    int code;
  } cases[] = {
      {"missing folder", dir / "nodir" / "x", ReplaceStep::Create, ENOENT},
      {"folder is a file", dir.write("plain", "old") / "x", ReplaceStep::Create, ENOTDIR},
      {"no file name", dir / "sub" / "..", ReplaceStep::Create, EISDIR},
  };
  for (const Case& c : cases) {
    auto failed = replace_file(c.path, "text");
    ASSERT_FALSE(failed.ok()) << c.name;
    EXPECT_EQ(failed.error().step, c.step) << c.name;
    EXPECT_EQ(failed.error().error.code(), c.code) << c.name;
  }
  EXPECT_EQ(read_text(dir / "plain"), "old");
}

TEST(ReplaceFile, UniqueTemporaryCarriesModeAndOwnerAndIsRemovedOnFailure) {
  testing::TempDir dir;
  const fs::path target = dir.write("settings", "old");
  ASSERT_EQ(::chmod(target.c_str(), 02640), 0);
  ReplaceOptions options;
  options.create_mode = 0600;
  options.mode = 02640;
  options.owner = std::pair(::geteuid(), ::getegid());
  options.sync = true;
  options.unique_prefix = ".settings.tmp-";
  ASSERT_TRUE(replace_file(target, "new", options).ok());
  EXPECT_EQ(read_text(dir / "settings"), "new");
  // The set-id bit survives, which the umask-bound create mode cannot give.
  EXPECT_EQ(mode_of(target), 02640u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"settings"}));

  // A refused owner fails before anything is written, unless the options
  // say to go on; either way no temporary file stays behind.
  fs::create_directories(dir / "d");
  options.owner = std::pair(::geteuid() + 1, ::getegid());
  if (::geteuid() != 0) {
    auto refused = replace_file(target, "newer", options);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().step, ReplaceStep::Permissions);
    EXPECT_EQ(refused.error().error.code(), EPERM);
    options.owner_failure = OwnerFailure::IgnoredWhenNotPermitted;
    ASSERT_TRUE(replace_file(target, "newer", options).ok());
    EXPECT_EQ(read_text(dir / "settings"), "newer");
  }
  auto renamed = replace_file(dir / "d", "x", options);
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().step, ReplaceStep::Rename);
  EXPECT_EQ(renamed.error().temp.filename().string().rfind(".settings.tmp-", 0), 0u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"d", "settings"}));
}

// Pieces of every size against a small buffer: ones that fit, ones that
// make it go out first, and ones larger than the buffer, through room()
// and append() alike.
TEST(StreamedReplace, AFileLargerThanItsBufferArrivesWholeAndInOrder) {
  testing::TempDir dir;
  // One room serves every replacement, as it does a saver's ticks.
  std::string room;
  for (const size_t buffer : {size_t{0}, size_t{7}, size_t{4096}, StreamedReplace::kBufferSize}) {
    const fs::path target = dir.write("big", "old");
    auto started = StreamedReplace::begin(target, room, {}, buffer);
    ASSERT_TRUE(started.ok()) << buffer;
    StreamedReplace& file = started.value();
    std::string expected;
    for (size_t i = 0; i < 3000; ++i) {
      const std::string piece(i % 97 == 0 ? 30000 : i % 13, static_cast<char>('a' + i % 26));
      if (i % 2 == 0) {
        file.append(piece);
      } else {
        char* p = file.room(piece.size());
        std::memcpy(p, piece.data(), piece.size());
        file.commit(p + piece.size());
      }
      expected += piece;
    }
    // The old file stays whole until the rename.
    EXPECT_EQ(read_text(target), "old") << buffer;
    ASSERT_TRUE(file.finish().ok()) << buffer;
    EXPECT_GT(expected.size(), StreamedReplace::kBufferSize);
    EXPECT_TRUE(read_text(target) == expected) << buffer;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"big"})) << buffer;
  }
}

// A write that fails partway (past the file-size limit) is reported by
// finish() with the system's error; the target keeps its previous content,
// and a unique temporary name is removed again. Run in a child, as the
// limit holds for the whole process.
TEST(StreamedReplace, AFailedWriteIsReportedAndKeepsTheOldFile) {
  for (const bool unique : {false, true}) {
    testing::TempDir dir;
    const fs::path target = dir.write("doc", "previous");
    const int outcome = testing::run_with_file_size_limit(100000, [&] {
      ReplaceOptions options;
      if (unique) options.unique_prefix = ".doc.tmp-";
      std::string room;
      auto started = StreamedReplace::begin(target, room, options, 4096);
      if (!started.ok()) return 1;
      const std::string piece(1000, 'x');
      for (int i = 0; i < 300; ++i) started.value().append(piece);
      auto finished = started.value().finish();
      if (finished.ok()) return 2;
      if (finished.error().step != ReplaceStep::Write) return 3;
      return finished.error().error.code() == EFBIG ? 0 : 4;
    });
    EXPECT_EQ(outcome, 0) << unique;
    EXPECT_EQ(read_text(target), "previous") << unique;
    const std::vector<std::string> left =
        unique ? std::vector<std::string>{"doc"} : std::vector<std::string>{"doc", "doc.tmp"};
    EXPECT_EQ(names_in(dir.path()), left) << unique;
  }
}

TEST(StreamedReplace, DroppedUnfinishedItLeavesTheTargetAndNoTemporaryFile) {
  testing::TempDir dir;
  const fs::path target = dir.write("doc", "previous");
  std::string room;
  {
    auto started = StreamedReplace::begin(target, room, {}, 16);
    ASSERT_TRUE(started.ok());
    started.value().append(std::string(100, 'y'));
  }
  EXPECT_EQ(read_text(target), "previous");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"doc"}));
  // begin() fails as replace_file does.
  auto missing = StreamedReplace::begin(dir / "absent" / "doc", room);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().step, ReplaceStep::Create);
  EXPECT_EQ(missing.error().error.code(), ENOENT);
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

TEST(ListDir, AHeldFolderStaysOpenAndListsFromItsStartEachTime) {
  testing::TempDir dir;
  dir.write("a", "");
  dir.write("b", "");
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto first = list_held_dir(fd);
  auto second = list_held_dir(fd);
  struct stat st {};
  EXPECT_EQ(::fstatat(fd, "a", &st, 0), 0);  // still usable for *at calls
  ::close(fd);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(sorted(first.value()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sorted(second.value()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list_held_dir(-1).error().code(), EBADF);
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
