// The reboot lock: file and folder creation, the bounded tries, refusal of
// a symbolic link, the lock file kept on release, and the stop command's
// wait with a deadline.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "plugins/savers/reboot_lock.hpp"
#include "savers_lock_holder.hpp"
#include "tests/db/backend_fixture.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using namespace std::chrono_literals;

// Drives RebootLock::acquire and RebootLock::wait_for on a lock file under a fresh temporary
// folder that TearDown removes. The policy points at a FakeClock, so waits are recorded in
// clock_.sleeps and the tests count sleeps instead of spending time. Contention comes from a
// second take in the same process, a raw flock call on another descriptor, or a child process that
// runs flock. Each test starts with a free lock and no recorded sleeps.
class RebootLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / testing::unique_name("tessorim-lock-");
    std::filesystem::create_directories(dir_);
    // Only dir_ exists at this point. The var and zel levels are left out, so the first acquire
    // has to create both; tests that place something at the path beforehand create the parent
    // folder themselves.
    policy_.path = dir_ / "var" / "zel" / "tessorim.lock";
    policy_.tries = 5;
    policy_.interval = 10ms;
    policy_.clock = &clock_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  testing::FakeClock clock_;
  RebootLockPolicy policy_;
};

TEST_F(RebootLockTest, FirstAcquireCreatesFolderAndFileAndReleaseKeepsThem) {
  {
    auto lock = RebootLock::acquire(policy_);
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(lock->held());
    struct stat st {};
    ASSERT_EQ(::stat(policy_.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(clock_.sleeps.empty());
  }
  // Released: the file stays, so a waiter on it and a new taker never
  // lock two different files.
  EXPECT_TRUE(std::filesystem::exists(policy_.path));
  auto again = RebootLock::acquire(policy_);
  EXPECT_TRUE(again.has_value());
}

TEST_F(RebootLockTest, SecondAcquireInTheSameProcessTimesOutAfterAllTries) {
  auto first = RebootLock::acquire(policy_);
  ASSERT_TRUE(first.has_value());
  testing::LogCapture cap;
  auto second = RebootLock::acquire(policy_);
  EXPECT_FALSE(second.has_value());
  // The number of sleeps equals the number of tries: 5 tries at 10 ms record 5 sleeps, 50 ms on
  // the fake clock.
  EXPECT_EQ(clock_.sleeps.size(), 5u);
  int timeouts = 0;
  for (const auto& r : cap.records()) {
    if (r.message == "RebootLock: timed out acquiring lock") {
      ++timeouts;
      EXPECT_EQ(r.level, LogLevel::Debug);
      EXPECT_EQ(r.target, "tessorim_plugins::reboot_lock");
      EXPECT_TRUE(r.fields.empty());
    }
  }
  EXPECT_EQ(timeouts, 1);
  // release() frees the lock while `first` is still in scope; without it the next acquire would
  // time out like `second`.
  first->release();
  EXPECT_TRUE(RebootLock::acquire(policy_).has_value());
}

TEST_F(RebootLockTest, DefaultsAreOneHundredTriesOneHundredMillisecondsApart) {
  RebootLockPolicy defaults = RebootLockPolicy::host_default();
  EXPECT_EQ(defaults.tries, 100u);
  EXPECT_EQ(defaults.interval, 100ms);
  EXPECT_EQ(defaults.path.filename(), "tessorim.lock");

  // Path and clock are replaced so that only the default tries and interval are exercised, away
  // from the host's own lock file and without a real wait of ten seconds.
  defaults.path = policy_.path;
  defaults.clock = &clock_;
  auto held = RebootLock::acquire(defaults);
  ASSERT_TRUE(held.has_value());
  const auto before = clock_.steady_now();
  EXPECT_FALSE(RebootLock::acquire(defaults).has_value());
  ASSERT_EQ(clock_.sleeps.size(), 100u);
  for (auto s : clock_.sleeps) EXPECT_EQ(s, 100ms);
  EXPECT_EQ(clock_.steady_now() - before, 10s);
}

TEST_F(RebootLockTest, SymbolicLinkAtThePathIsRefusedAtOnce) {
  std::filesystem::create_directories(policy_.path.parent_path());
  // The link dangles on purpose: an open that followed it with file creation on would make
  // `target`, which the last check rules out. The empty sleep list shows that a failed open is not
  // retried.
  const auto target = dir_ / "elsewhere";
  std::filesystem::create_symlink(target, policy_.path);
  testing::LogCapture cap;
  EXPECT_FALSE(RebootLock::acquire(policy_).has_value());
  EXPECT_TRUE(cap.contains("RebootLock: failed to open lock file"));
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(RebootLockTest, LeftoverFileIsReusedWithItsContentUntouched) {
  std::filesystem::create_directories(policy_.path.parent_path());
  { std::ofstream(policy_.path) << "stale"; }
  {
    auto lock = RebootLock::acquire(policy_);
    ASSERT_TRUE(lock.has_value());
  }
  std::ifstream in(policy_.path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "stale");
}

TEST_F(RebootLockTest, LockHeldByAnotherProcessTimesOutAndStaysInPlace) {
  // flock(1) creates a missing lock file but not its folders, so the parent must be there before
  // the child starts.
  std::filesystem::create_directories(policy_.path.parent_path());
  testing::ForeignLockHolder holder(policy_.path);
  ASSERT_TRUE(holder.ready()) << "flock(1) from util-linux is needed";
  RebootLockPolicy real = policy_;
  real.clock = nullptr;  // real sleeps: 5 x 10 ms
  testing::LogCapture cap;
  EXPECT_FALSE(RebootLock::acquire(real).has_value());
  EXPECT_TRUE(cap.contains("RebootLock: timed out acquiring lock"));
  EXPECT_TRUE(std::filesystem::exists(policy_.path));
}

TEST_F(RebootLockTest, WaitForPollsUntilItsDeadline) {
  auto held = RebootLock::acquire(policy_);
  ASSERT_TRUE(held.has_value());
  testing::LogCapture cap;
  auto waited = RebootLock::wait_for(policy_.path, 1000ms, 100ms, clock_);
  EXPECT_FALSE(waited.has_value());
  // 1000 ms of deadline at 100 ms a poll gives 10 sleeps.
  EXPECT_EQ(clock_.sleeps.size(), 10u);
  EXPECT_TRUE(cap.records().empty()) << "the stop command logs its own message";
  held->release();
  // Forget the ten earlier sleeps, so the last check sees only those of the second wait_for.
  clock_.sleeps.clear();
  auto taken = RebootLock::wait_for(policy_.path, 1000ms, 100ms, clock_);
  EXPECT_TRUE(taken.has_value());
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(RebootLockTest, MovedLockIsReleasedOnce) {
  auto lock = RebootLock::acquire(policy_);
  ASSERT_TRUE(lock.has_value());
  RebootLock moved = std::move(*lock);
  EXPECT_FALSE(lock->held());
  // Destroys the moved-from lock; its destructor must leave alone the lock that `moved` now owns.
  lock.reset();
  // Still held by `moved`: another open file description cannot take it.
  int fd = ::open(policy_.path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  moved.release();
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
}  // namespace tessorim
