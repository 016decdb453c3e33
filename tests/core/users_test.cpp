#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/host_paths.hpp"
#include "core/notifications.hpp"
#include "core/users.hpp"
#include "tests/core/foundation_temp_dir.hpp"
#include "tests/support/nss_wrapper.hpp"
#include "tests/support/simulated_root.hpp"

extern char** environ;

namespace tessorim {
namespace {

using testing::TempDir;

constexpr size_t kHugeGecos = 1100000;  // more than the largest lookup buffer

TEST(UidMax, ReadFromLoginDefsBesideUidMin) {
  struct Case {
    const char* text;
    uint32_t uid_max;
  } cases[] = {
      {"", 60000},
      {"UID_MIN 1000\n", 60000},
      {"UID_MIN 1000\nUID_MAX 29999\n", 29999},
      {"UID_MAX many\nUID_MAX 70000\n", 70000},
      {"UID_MAX 4294967296\n", 60000},
  };
  TempDir dir;
  for (const auto& c : cases) EXPECT_EQ(read_uid_max_from(dir.write("login.defs", c.text)), c.uid_max) << c.text;
  EXPECT_EQ(read_uid_max_from(dir / "missing"), 60000u);
}

TEST(UidMin, ReadFromLoginDefs) {
  struct Case {
    const char* text;
    uint32_t uid_min;
  } cases[] = {
      {"", 500},
      {"PASS_MAX_DAYS 99999\nUID_MAX 60000\n", 500},
      {"UID_MIN\t  1000\n", 1000},
      {"  UID_MIN 1000  \r\n", 1000},
      {"UID_MIN\nUID_MIN many\nUID_MIN 1200\nUID_MIN 1300\n", 1200},
      {"# UID_MIN 100\nUID_MIN 1000", 1000},
      {"UID_MINIMUM 700\n", 700},
      {"UID_MIN +800\n", 800},
      {"UID_MIN -800\nUID_MIN 4294967296\nUID_MIN 12x\n", 500},
      {"UID_MIN\u00a0900\n", 900},
      {"SYS_UID_MIN 201\nUID_MIN 1000 extra\n", 1000},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto path = dir.write("login.defs", c.text);
    EXPECT_EQ(read_uid_min_from(path), c.uid_min) << c.text;
  }
  EXPECT_EQ(read_uid_min_from(dir / "missing"), 500u);
  EXPECT_EQ(read_uid_min_from(dir.write("bad", "UID_MIN 1000\n\xff\n")), 500u);  // not UTF-8
  if (paths::simulated_host_build()) {
    ::setenv("TESSORIM_ROOT", dir.path().c_str(), 1);
    dir.write("etc/login.defs", "UID_MIN 1234\n");
    EXPECT_EQ(read_uid_min(), 1234u);
    ::unsetenv("TESSORIM_ROOT");
  }
}

TEST(LookupBuffer, DoublesOnErangeUpToOneMebibyte) {
  std::vector<size_t> sizes;
  int rc = lookup_with_growing_buffer([&](char* buf, size_t size) {
    sizes.push_back(size);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[size - 1], '\0');
    buf[0] = 'x';  // the next attempt still gets a zero-filled buffer
    return ERANGE;
  });
  EXPECT_EQ(rc, ERANGE);
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576}));

  sizes.clear();
  rc = lookup_with_growing_buffer([&](char*, size_t size) {
    sizes.push_back(size);
    return size < 16384 ? ERANGE : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(sizes.size(), 3u);
  EXPECT_EQ(lookup_with_growing_buffer([](char*, size_t) { return EIO; }), EIO);
}

TEST(UserLookup, MissingNameOnTheRealDatabaseIsNotFound) {
  if (std::getenv("LD_PRELOAD") != nullptr) GTEST_SKIP() << "user database is wrapped";
  auto r = uid_for_username("tessorim-no-such-user-7f3a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "User not found: tessorim-no-such-user-7f3a");
  EXPECT_EQ(uid_for_username("root").value(), 0u);
  EXPECT_EQ(username_for_uid(0), "root");
}

TEST(UserLookup, NulInNameIsNotFound) {
  const std::string name("a\0b", 3);
  auto r = uid_for_username(name);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::UserNotFound);
  EXPECT_EQ(r.error().display(), "User not found: " + name);
  EXPECT_FALSE(home_dir_for_username(name).has_value());
}

TEST(OptOutMarker, OnlyARegularFileReachedWithoutLinksCounts) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& home)> build;
    bool disabled;
  } cases[] = {
      {"no .tessorim", [](const std::filesystem::path&) {}, false},
      {"no marker", [](const std::filesystem::path& h) { std::filesystem::create_directories(h / ".tessorim"); },
       false},
      {"empty regular file",
       [](const std::filesystem::path& h) {
         std::filesystem::create_directories(h / ".tessorim");
         std::ofstream(h / ".tessorim/tessorim_notifications_off");
       },
       true},
      {"marker is a directory",
       [](const std::filesystem::path& h) {
         std::filesystem::create_directories(h / ".tessorim/tessorim_notifications_off");
       },
       false},
      {"marker is a link to a regular file",
       [](const std::filesystem::path& h) {
         std::filesystem::create_directories(h / ".tessorim");
         std::ofstream(h / "elsewhere");
         std::filesystem::create_symlink(h / "elsewhere", h / ".tessorim/tessorim_notifications_off");
       },
       false},
      {".tessorim is a link",
       [](const std::filesystem::path& h) {
         std::filesystem::create_directories(h / "real");
         std::ofstream(h / "real/tessorim_notifications_off");
         std::filesystem::create_directory_symlink(h / "real", h / ".tessorim");
       },
       false},
      {".tessorim is a file", [](const std::filesystem::path& h) { std::ofstream(h / ".tessorim"); }, false},
  };
  for (const auto& c : cases) {
    TempDir home;
    c.build(home.path());
    EXPECT_EQ(notifications_disabled_for_home(home.path().string()), c.disabled) << c.name;
  }
  EXPECT_FALSE(notifications_disabled_for_home(std::string("/tmp\0/x", 7)));
}

// ---- Lookups against a user database of our own, through nss_wrapper ----

using testing::find_nss_wrapper;
using testing::nss_child;
using testing::run_nss_child;
std::filesystem::path fixture() { return testing::nss_fixture(); }

#define REQUIRE_NSS_CHILD() \
  if (!nss_child()) GTEST_SKIP() << "runs only in the nss_wrapper child of UsersUnderNssWrapper.AllPass"

TEST(NssWrapped, UidWithTwoNamesYieldsBoth) {
  REQUIRE_NSS_CHILD();
  EXPECT_EQ(usernames_for_uid(1500), (std::vector<std::string>{"alice", "alias"}));
  EXPECT_EQ(username_for_uid(1500), "alice");
  EXPECT_EQ(usernames_for_uid(1000), (std::vector<std::string>{"bob"}));
  EXPECT_FALSE(username_for_uid(4242).has_value());
  EXPECT_TRUE(usernames_for_uid(4242).empty());
}

// One scan for several uids gives each the list a lookup of its own gives:
// shared uids keep database order, a uid with no entry has an empty list.
TEST(NssWrapped, NamesOfSeveralUidsInOneScan) {
  REQUIRE_NSS_CHILD();
  const std::vector<uint32_t> uids = {4242, 1500, 1000, 3000, 1500};
  const auto got = usernames_for_uids(uids);
  ASSERT_EQ(got.size(), 4u);
  for (uint32_t uid : uids) {
    ASSERT_EQ(got.count(uid), 1u) << uid;
    EXPECT_EQ(got.at(uid), usernames_for_uid(uid)) << uid;
  }
  EXPECT_EQ(got.at(1500), (std::vector<std::string>{"alice", "alias"}));
  EXPECT_EQ(got.at(1000), (std::vector<std::string>{"bob"}));
  EXPECT_TRUE(got.at(4242).empty());
  EXPECT_TRUE(got.at(3000).empty());
  EXPECT_TRUE(usernames_for_uids({}).empty());
}

// One scan names each uid as its own lookup does: by its first entry,
// even when that name is not UTF-8 and a later one is, or when it is too
// large for the lookup's buffers (the uid is then left to the lookup).
TEST(NssWrapped, ListedNamesAreThoseOfTheDirectLookup) {
  REQUIRE_NSS_CHILD();
  const auto listed = listed_usernames();
  for (uint32_t uid : {0u, 999u, 1000u, 1500u, 2000u, 3000u, 3001u, 3500u, 4000u}) {
    ASSERT_TRUE(listed.contains(uid)) << uid;
    EXPECT_EQ(listed.at(uid), username_for_uid(uid)) << uid;
  }
  EXPECT_EQ(listed.at(1500), "alice");
  EXPECT_EQ(listed.at(2000), "big");
  EXPECT_EQ(listed.at(3500), std::nullopt);
  EXPECT_FALSE(listed.contains(2001));
  EXPECT_FALSE(username_for_uid(2001).has_value());
  EXPECT_FALSE(listed.contains(4242));
}

TEST(NssWrapped, NameLookups) {
  REQUIRE_NSS_CHILD();
  EXPECT_EQ(uid_for_username("bob").value(), 1000u);
  // Needs more than the first 4096 bytes of buffer.
  EXPECT_EQ(uid_for_username("big").value(), 2000u);
  EXPECT_EQ(username_for_uid(2000), "big");
  // glibc answers a miss with 0 and no entry (UserNotFound, checked
  // against the real database below); nss_wrapper answers it with ENOENT,
  // which is a failed lookup by the rule of the reentrant calls.
  auto missing = uid_for_username("nobody-here");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "User lookup failed for nobody-here: errno " + std::to_string(ENOENT));
  // Does not fit even the largest buffer: a failed lookup with ERANGE.
  auto huge = uid_for_username("huge");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind(), ErrorKind::UserLookupFailed);
  EXPECT_EQ(huge.error().display(), "User lookup failed for huge: errno " + std::to_string(ERANGE));
  EXPECT_FALSE(username_for_uid(2001).has_value());
  // Names and homes that are not UTF-8 count as absent.
  EXPECT_FALSE(username_for_uid(3000).has_value());
  EXPECT_FALSE(home_dir_for_username("badhome").has_value());
  EXPECT_EQ(home_dir_for_username("bob"), (fixture() / "home/bob").string());
  EXPECT_FALSE(home_dir_for_username("nobody-here").has_value());
}

// A tool on a simulated host acts on the homes below the simulated root,
// never on the folders the machine's user database names (bob's real home
// holds a marker that must not be seen there); a default build keeps the
// database's homes whatever TESSORIM_ROOT says.
TEST(NssWrapped, HomesFollowTheSimulatedRoot) {
  REQUIRE_NSS_CHILD();
  const std::string real_bob = (fixture() / "home/bob").string();
  testing::SimulatedRoot root;
  const std::string placed = paths::simulated_host_build() ? root.path().string() + real_bob : real_bob;
  EXPECT_EQ(home_dir_for_username("bob"), placed);
  EXPECT_EQ(home_dir_for_uid(1000), placed);
  if (!paths::simulated_host_build()) return;
  EXPECT_FALSE(notifications_disabled_for_home(*home_dir_for_uid(1000)));
  root.write(real_bob + "/.tessorim/tessorim_notifications_off", "");
  EXPECT_TRUE(notifications_disabled_for_home(*home_dir_for_username("bob")));
  EXPECT_FALSE(home_dir_for_username("badhome").has_value());
}

// Runs on a database without oversized entries: glibc reads an entry
// again after ERANGE, nss_wrapper moves on, so the regrowth of the scan's
// buffer is only shown by LookupBuffer above.
TEST(NssWrappedScan, RegularUsersInDatabaseOrder) {
  REQUIRE_NSS_CHILD();
  using List = std::vector<std::pair<uint32_t, std::string>>;
  EXPECT_EQ(list_regular_users(1000),
            (List{{1500, "alice"}, {1500, "alias"}, {1000, "bob"}, {3001, "badhome"}, {4000, "late"}}));
  EXPECT_EQ(list_regular_users(1500), (List{{1500, "alice"}, {1500, "alias"}, {3001, "badhome"}, {4000, "late"}}));
  EXPECT_EQ(list_regular_users(0).front(), (std::pair<uint32_t, std::string>{0, "root"}));
  EXPECT_EQ(usernames_for_uid(1500), (std::vector<std::string>{"alice", "alias"}));
}

TEST(NssWrapped, MarkerInHomesFromTheUserDatabase) {
  REQUIRE_NSS_CHILD();
  auto bob = home_dir_for_username("bob");
  auto alice = home_dir_for_username("alice");
  ASSERT_TRUE(bob && alice);
  EXPECT_TRUE(notifications_disabled_for_home(*bob));
  EXPECT_FALSE(notifications_disabled_for_home(*alice));  // a symbolic link as the marker
}

// Writes passwd and group files of our own and runs the NssWrapped tests
// of this binary again in a child that resolves users only from them. The
// machine's own user database is never touched.
TEST(UsersUnderNssWrapper, AllPass) {
  if (nss_child()) GTEST_SKIP() << "already the child";
  auto lib = find_nss_wrapper();
  if (!lib) GTEST_SKIP() << "libnss_wrapper.so is not installed (Debian package libnss-wrapper)";

  TempDir dir;
  const std::string home = (dir / "home").string();
  const std::string common = "root:x:0:0:root:/root:/bin/sh\n"
                             "alice:x:1500:1500:Alice:" + home + "/alice:/bin/sh\n"
                             "alias:x:1500:1500:Alias of alice:" + home + "/alice:/bin/sh\n"
                             "sys:x:999:999:system:/:/bin/false\n"
                             "bob:x:1000:1000::" + home + "/bob:/bin/sh\n"
                             "n\xffme:x:3000:3000::" + home + "/n:/bin/sh\n"
                             "badhome:x:3001:3001::/home/\xfe:/bin/sh\n";
  const std::string oversized = "big:x:2000:2000:" + std::string(6000, 'g') + ":" + home + "/big:/bin/sh\n" +
                                "huge:x:2001:2001:" + std::string(kHugeGecos, 'h') + ":" + home + "/huge:/bin/sh\n" +
                                "twin:x:2001:2001::" + home + "/twin:/bin/sh\n" +
                                "b\xfd" "d:x:3500:3500::" + home + "/bad:/bin/sh\n" +
                                "good:x:3500:3500::" + home + "/good:/bin/sh\n";
  const std::string late = "late:x:4000:4000::" + home + "/late:/bin/sh\n";
  dir.write("lookups/passwd", common + oversized + late);
  dir.write("scan/passwd", common + late);
  dir.write("group", "root:x:0:\nalice:x:1500:\nbob:x:1000:\nbig:x:2000:\n");
  dir.write("home/bob/.tessorim/tessorim_notifications_off", "");
  dir.write("home/alice/target", "");
  std::filesystem::create_directories(dir / "home/alice/.tessorim");
  std::filesystem::create_symlink(dir / "home/alice/target", dir / "home/alice/.tessorim/tessorim_notifications_off");

  run_nss_child(*lib, dir.path(), dir / "lookups/passwd", "NssWrapped.*", 6);
  run_nss_child(*lib, dir.path(), dir / "scan/passwd", "NssWrappedScan.*", 1);
}

}  // namespace
}  // namespace tessorim
