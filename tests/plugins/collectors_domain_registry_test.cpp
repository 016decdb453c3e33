// The domain registry collector over a registry folder and the stand-in
// container library's per-domain map, with a scripted panel lookup.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "plugins/collectors/domain_registry_collector.hpp"
#include "plugins/collectors/panel_domain_lookup.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;

// Sets access and modification time to a whole second. The collector detects changes by
// modification time, and explicit values make them certain where two quick writes might share a
// timestamp.
void set_mtime(const fs::path& p, time_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class DomainRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart, and the removal that follows clears
    // leftovers from an earlier run with the same id.
    base_ = fs::temp_directory_path() / ("collectors-zed-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    dir_ = base_ / "zed_ids";
    fs::create_directories(dir_);
    map_ = base_ / "domain_map";
    // Each line holds owner, domain id and docroot: 1001 owns two domains and 1002 owns one.
    std::ofstream(map_) << "1001 5001 /home/a/pub\n1001 5002 /home/a/shop\n1002 6001 /home/b/pub\n";
    ::setenv("ZEL_STUB_DOMAIN_MAP", map_.c_str(), 1);
    // The numeric names are owners, .index is the file whose time announces a registry change, and
    // abc and -5 must be ignored. They share the time 1000, so a test can move one file at a time.
    for (const char* name : {".index", "1001", "1002", "abc", "-5"}) {
      std::ofstream(dir_ / name) << "";
      set_mtime(dir_ / name, 1000);
    }
  }
  void TearDown() override {
    ::unsetenv("ZEL_STUB_DOMAIN_MAP");
    fs::remove_all(base_);
  }

  // The lookup works in two stages: a uid becomes a user name, then a batch of users becomes
  // domain and docroot pairs. The lambdas hold this, so a collector must not outlive the fixture.
  PanelDomainLookup lookup() {
    return PanelDomainLookup(
        [](uint32_t uid) -> std::optional<std::string> {
          if (uid == 1001) return "a";
          if (uid == 1002) return "b";
          return std::nullopt;
        },
        [this](const std::vector<std::string>& users) -> HelperResult<UserDocroots> {
          // Counted before the failure check, so runs_ includes failed queries.
          ++runs_;
          if (fail_) return HelperError{"exit status: 1"};
          UserDocroots out;
          for (const auto& u : users) {
            if (u == "a") out[u] = {{"a.example", "/home/a/pub"}, {"shop.a.example", "/home/a/shop"}};
            if (u == "b") out[u] = {{"b.example", "/home/b/pub"}};
          }
          return out;
        });
  }
  std::unique_ptr<DomainRegistryCollector> make() {
    // Has to come after SetUp has put the map's path into the environment. The check is an EXPECT
    // because a function that returns a value cannot use ASSERT.
    auto reader = load_zed_map_reader();
    EXPECT_TRUE(reader.has_value()) << "the stand-in libzel should load";
    return std::make_unique<DomainRegistryCollector>(dir_, std::move(reader), lookup());
  }

  fs::path base_, dir_, map_;
  int runs_ = 0;
  // Read through this at each query, so a test can change it after the collector is built.
  bool fail_ = false;
  ZelData data_;
};

// Two times work together: the index decides whether the registry is looked at again, and the
// owners' own files decide who is refreshed.
TEST_F(DomainRegistryTest, RefreshesOnlyChangedOwners) {
  auto collector = make();
  {
    testing::LogCapture cap;
    // On the first pass both owners are new, so both are refreshed and their three domains named.
    ASSERT_TRUE(collector->execute(data_).ok());
    auto rec = cap.find("per-domain registry map updated");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->level, LogLevel::Debug);
    EXPECT_EQ(testing::LogCapture::field(*rec, "owners_refreshed"), "2");
    EXPECT_EQ(testing::LogCapture::field(*rec, "owners_dropped"), "0");
    EXPECT_EQ(testing::LogCapture::field(*rec, "domains"), "3");
    EXPECT_EQ(testing::LogCapture::field(*rec, "named"), "3");
    EXPECT_EQ(testing::LogCapture::field(*rec, "unnamed"), "0");
  }
  EXPECT_EQ(*data_.domain_map, (UidSet{1001, 1002}));
  ASSERT_EQ(data_.domain_owners->size(), 3u);
  // The name comes from joining the library's docroot /home/a/shop with the panel's pair for the
  // same docroot.
  EXPECT_EQ(data_.domain_owners->at(5002), (DomainEntry{"/home/a/shop", "shop.a.example", 1001}));

  // Only the index moved: nothing is refreshed and the views stay the same objects.
  const auto before = data_.domain_owners;
  set_mtime(dir_ / ".index", 2000);
  {
    testing::LogCapture cap;
    ASSERT_TRUE(collector->execute(data_).ok());
    EXPECT_TRUE(cap.records().empty());
  }
  // Compares the pointers and not the contents, so an equal but rebuilt table would fail here.
  EXPECT_EQ(data_.domain_owners, before);
  EXPECT_EQ(runs_, 1);

  // 1002's file and the index moved: only 1002 is asked again.
  set_mtime(dir_ / "1002", 3000);
  set_mtime(dir_ / ".index", 3000);
  {
    testing::LogCapture cap;
    ASSERT_TRUE(collector->execute(data_).ok());
    EXPECT_EQ(testing::LogCapture::field(*cap.find("per-domain registry map updated"), "owners_refreshed"), "1");
  }
  // Owner 1001 was not asked this time, so its names must be carried over from the previous table.
  EXPECT_EQ(data_.domain_owners->at(5001).domain_name, "a.example");

  // 1001 removed: dropped, with its domains.
  fs::remove(dir_ / "1001");
  set_mtime(dir_ / ".index", 4000);
  {
    testing::LogCapture cap;
    ASSERT_TRUE(collector->execute(data_).ok());
    EXPECT_EQ(testing::LogCapture::field(*cap.find("per-domain registry map updated"), "owners_dropped"), "1");
  }
  // What remains is domain 6001 of owner 1002. The library's map file still lists 1001's domains,
  // so the owner files decide what is published.
  EXPECT_EQ(data_.domain_owners->size(), 1u);
  EXPECT_EQ(*data_.domain_map, UidSet{1002});
}

// A failed panel query costs the names and nothing else: the pass succeeds and the domains are
// published with owner and docroot.
TEST_F(DomainRegistryTest, FailedLookupLeavesEveryDomainUnnamed) {
  fail_ = true;
  auto collector = make();
  testing::LogCapture cap;
  ASSERT_TRUE(collector->execute(data_).ok());
  EXPECT_TRUE(cap.contains("panel domain lookup failed; domains stay unnamed this refresh"));
  auto rec = cap.find(
      "per-domain registry map updated but no domain name resolved; every isolated domain will display as its docroot");
  ASSERT_NE(rec, nullptr);
  // Having domains but not a single name raises the summary from Debug to Error.
  EXPECT_EQ(rec->level, LogLevel::Error);
  EXPECT_EQ(data_.domain_owners->size(), 3u);
  EXPECT_FALSE(data_.domain_owners->at(6001).domain_name.has_value());
}

// The names of owners the panel could not be asked for are asked again at
// the next registry change, though the owners' own files stay as they were.
TEST_F(DomainRegistryTest, OwnersWhoseNamesFailedAreAskedAgainAtTheNextChange) {
  fail_ = true;
  auto collector = make();
  ASSERT_TRUE(collector->execute(data_).ok());
  EXPECT_FALSE(data_.domain_owners->at(5001).domain_name.has_value());
  EXPECT_EQ(runs_, 1);

  // Nothing changed: nothing is asked, however the last answer went.
  fail_ = false;
  ASSERT_TRUE(collector->execute(data_).ok());
  // The panel would answer now, but with an unchanged index the collector does not retry by
  // itself.
  EXPECT_EQ(runs_, 1);
  EXPECT_FALSE(data_.domain_owners->at(5001).domain_name.has_value());

  set_mtime(dir_ / ".index", 2000);
  {
    testing::LogCapture cap;
    ASSERT_TRUE(collector->execute(data_).ok());
    auto rec = cap.find("per-domain registry map updated");
    ASSERT_NE(rec, nullptr);
    // Both owner files still carry the time 1000, so it is the failed names that put these owners
    // into the refresh.
    EXPECT_EQ(testing::LogCapture::field(*rec, "owners_refreshed"), "2");
  }
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(data_.domain_owners->at(5001).domain_name, "a.example");
  EXPECT_EQ(data_.domain_owners->at(5002).domain_name, "shop.a.example");
  EXPECT_EQ(data_.domain_owners->at(6001).domain_name, "b.example");

  // Named now: the next change of the index alone asks nothing again.
  set_mtime(dir_ / ".index", 3000);
  ASSERT_TRUE(collector->execute(data_).ok());
  // A successful answer ends the retrying; otherwise each index change would query the panel for
  // unchanged owners.
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(data_.domain_owners->at(5001).domain_name, "a.example");
}

TEST_F(DomainRegistryTest, MissingRegistryPublishesEmptyViewsSilently) {
  // The library's map file stays in place, so the empty views come from the missing folder and not
  // from a lack of domains.
  fs::remove_all(dir_);
  auto collector = make();
  testing::LogCapture cap;
  // The second pass shows that a folder that stays missing is not logged on repetition either.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(collector->execute(data_).ok());
  EXPECT_TRUE(data_.domain_map->empty());
  EXPECT_TRUE(data_.domain_owners->empty());
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(DomainRegistryTest, OwnerNamesParseAsWholeUnsignedNumbers) {
  std::ofstream(dir_ / "+7") << "";
  DomainRegistryCollector collector(dir_, std::nullopt, lookup());
  ASSERT_TRUE(collector.execute(data_).ok());
  // A leading plus is accepted, so +7 gives 7, while abc, -5 and .index are left out. The owners
  // are published even without a library reader.
  EXPECT_EQ(*data_.domain_map, (UidSet{7, 1001, 1002}));
  EXPECT_TRUE(data_.domain_owners->empty());  // no library, no table
}

TEST(BuildDocrootNames, FewerDotsThenBytewiseSmallerWins) {
  const DocrootNames a = build_docroot_names({{"www.shop.example", "/r"}, {"shop.example", "/r"}});
  const DocrootNames b = build_docroot_names({{"shop.example", "/r"}, {"www.shop.example", "/r"}});
  EXPECT_EQ(a.at("/r"), "shop.example");
  EXPECT_EQ(b.at("/r"), "shop.example");
  // Both names have one dot, so the bytewise smaller a.example is chosen.
  EXPECT_EQ(build_docroot_names({{"b.example", "/r"}, {"a.example", "/r"}}).at("/r"), "a.example");
}

TEST(PanelDomainLookupTest, AsksInChunksOf512) {
  std::vector<size_t> chunk_sizes;
  // Each uid resolves to a user, so none drops out before the chunks are formed and their sizes
  // depend on the number of owners alone.
  PanelDomainLookup lookup([](uint32_t uid) { return std::optional<std::string>("u" + std::to_string(uid)); },
                           [&](const std::vector<std::string>& users) -> HelperResult<UserDocroots> {
                             chunk_sizes.push_back(users.size());
                             return UserDocroots{};
                           });
  std::vector<uint32_t> uids;
  for (uint32_t i = 0; i < 1100; ++i) uids.push_back(i);
  // The query returns no users at all, yet each owner asked for has an entry in the result.
  EXPECT_EQ(lookup.domains_of_owners(uids).size(), 1100u);
  // 1100 owners make two full chunks, 2 * 512 = 1024, and a last one with the remaining 76.
  EXPECT_EQ(chunk_sizes, (std::vector<size_t>{512, 512, 76}));
}

}  // namespace
}  // namespace tessorim
