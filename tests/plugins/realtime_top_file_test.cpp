// The top file saver and the whole-file replacement it shares with the
// other real-time savers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json/json_writer.hpp"
#include "plugins/realtime/kolvarenix_top_file_saver.hpp"
#include "tests/plugins/realtime_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::ScratchDir;

// Figures chosen so that conversions are visible in the document: cpu is divided by 100 (1200
// gives 12.0, 10000 gives 100.0) and physical memory is multiplied by 4096 (1.5 gives 6144.0,
// 262144 gives 1073741824.0). The others pass through unchanged.
ZelUsage sample_usage() {
  ZelUsage u;
  u.cpu_usage = 1200;
  u.lcpu = 10000;
  u.io_usage = 2048.5;
  u.io = 1048576;
  u.iops = 3;
  u.liops = 1024;
  u.mep = 2;
  u.lep = 20;
  u.memphy = 1.5;
  u.lmemphy = 262144;
  u.nproc = 4;
  u.lnproc = 100;
  return u;
}

class TopFileTest : public ::testing::Test {
 protected:
  std::filesystem::path target() const { return dir_ / "kolvarenix_top.json"; }
  // parse() throws on malformed text, which fails the test. The parsed object has its keys sorted,
  // so it can't show the order in which they were written; tests that care about that look at the
  // raw text.
  nlohmann::json written() const { return nlohmann::json::parse(*read_file(target())); }

  ScratchDir dir_;
  ZelData data_;
};

TEST_F(TopFileTest, WritesTheCompactDocumentWithFloatsAndSortedKeys) {
  data_.timestamp = 1700000000;
  // Container 0 is in the tick but must not appear under users or resellers.
  testing::set_usages(data_, {{0, ZelUsage{}}, {1001, sample_usage()}});
  KolvarenixTopFileSaver saver(target(), false);
  ASSERT_TRUE(saver.execute(data_).ok());

  const std::string text = *read_file(target());
  EXPECT_EQ(text,
            "{\"resellers\":[],\"timestamp\":1700000000,\"users\":[{\"id\":1001,\"limit\":{\"cpu\":{\"all\":100.0},"
            "\"ep\":20.0,\"io\":{\"all\":1048576.0},\"iops\":1024.0,\"mem\":1073741824.0,\"pno\":100.0},\"usage\":"
            "{\"cpu\":{\"all\":12.0},\"ep\":2.0,\"io\":{\"all\":2048.5},\"iops\":3.0,\"mem\":6144.0,\"pno\":4.0}}]}");
  EXPECT_EQ(text.rfind("{\"resellers\":", 0), 0u);
  // Unlike the info file, the document ends at its closing brace without a newline.
  EXPECT_NE(text.back(), '\n');
  // The new text goes to a temporary path and is renamed over the target, so nothing may remain at
  // that path after a success.
  EXPECT_FALSE(std::filesystem::exists(replace_temp_path(target())));
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // 0644 less the umask: never group/other-writable
}

TEST_F(TopFileTest, ResellerThresholdFollowsUseBigUids) {
  struct Case {
    uint32_t id;
    bool reseller_small;
    bool reseller_big;
  };
  // Both sides of each border are covered. With small uids a reseller id starts at 1000000001,
  // with big uids at 2147483648, which is 2^31. The largest 32-bit value, 4294967295, is a user id
  // in both modes.
  const Case cases[] = {
      {1000, false, false},       {1000000000, false, false}, {1000000001, true, false},
      {1500000000, true, false},  {2147483647, true, false},  {2147483648U, true, true},
      {4294967294U, true, true},  {4294967295U, false, false},
  };
  for (bool big : {false, true}) {
    KolvarenixTopFileSaver saver(target(), big);
    for (const Case& c : cases) {
      EXPECT_EQ(saver.is_reseller_id(c.id), big ? c.reseller_big : c.reseller_small) << c.id << " big=" << big;
    }
  }

  // Id 1500000000 lies between the two thresholds, so the same tick puts it among the resellers in
  // small mode and among the users in big mode. 4294967295 stays a user in both.
  testing::set_usages(data_, {{0, ZelUsage{}}, {1500000000, ZelUsage{}}, {4294967295U, ZelUsage{}}});
  KolvarenixTopFileSaver small(target(), false);
  ASSERT_TRUE(small.execute(data_).ok());
  nlohmann::json doc = written();
  ASSERT_EQ(doc["resellers"].size(), 1u);
  EXPECT_EQ(doc["resellers"][0]["id"], 1500000000);
  ASSERT_EQ(doc["users"].size(), 1u);  // container 0 is never listed
  EXPECT_EQ(doc["users"][0]["id"], 4294967295U);

  KolvarenixTopFileSaver big(target(), true);
  ASSERT_TRUE(big.execute(data_).ok());
  doc = written();
  EXPECT_TRUE(doc["resellers"].empty());
  // The entry that left the resellers is not dropped: it moves to users, next to 4294967295.
  EXPECT_EQ(doc["users"].size(), 2u);
}

// Two kinds of nothing to list are kept apart. A tick without usage records leaves the old file as
// it is and logs nothing, while a tick holding just container 0 does replace the file, with two
// empty lists and the new timestamp.
TEST_F(TopFileTest, EmptyTickLeavesTheFileAloneAndContainerZeroAloneGivesEmptyLists) {
  testing::write_file(target(), "old");
  KolvarenixTopFileSaver saver(target(), false);
  {
    LogCapture cap;
    ASSERT_TRUE(saver.execute(data_).ok());
    EXPECT_TRUE(cap.records().empty());
  }
  EXPECT_EQ(*read_file(target()), "old");

  data_.timestamp = 42;
  testing::set_usages(data_, {{0, sample_usage()}});
  ASSERT_TRUE(saver.execute(data_).ok());
  EXPECT_EQ(*read_file(target()), "{\"resellers\":[],\"timestamp\":42,\"users\":[]}");
}

TEST_F(TopFileTest, DomainsComeFromTheRegistryUnderTheirOwnerSortedById) {
  testing::set_usages(data_, {{0, ZelUsage{}}, {1001, sample_usage()}, {1002, sample_usage()}});
  // Each record is docroot, name, owner. 7001 has neither docroot nor name: the empty docroot is
  // still written as "", whereas the absent name leaves its key out.
  testing::set_registry(data_, {{7003, {"/home/a/b", "b.example", 1001}},
                                {7001, {"", std::nullopt, 1001}},
                                {7002, {"/home/other", "c.example", 1002}}});
  // A domain is listed when it is registered and the registry names the same owner as the usage
  // key. 7002 belongs to 1002 but was metered under 1001, so it shows up under neither, and 7999
  // has no registry record at all.
  testing::set_domain_usages(data_, {{{1001, 7003}, sample_usage()},
                                     {{1001, 7001}, sample_usage()},
                                     {{1001, 7002}, sample_usage()},     // registry owner differs
                                     {{1001, 7999}, sample_usage()}});   // not registered
  KolvarenixTopFileSaver saver(target(), false);
  ASSERT_TRUE(saver.execute(data_).ok());
  nlohmann::json doc = written();
  for (const auto& user : doc["users"]) {
    if (user["id"] == 1002) {
      // An account without listed domains has no "domains" key, rather than an empty array.
      EXPECT_FALSE(user.contains("domains"));
      continue;
    }
    ASSERT_EQ(user["domains"].size(), 2u);
    EXPECT_EQ(user["domains"][0]["id"], 7001);
    EXPECT_FALSE(user["domains"][0].contains("name"));
    EXPECT_EQ(user["domains"][0]["docroot"], "");
    EXPECT_EQ(user["domains"][1]["id"], 7003);
    EXPECT_EQ(user["domains"][1]["name"], "b.example");
    EXPECT_EQ(user["domains"][1]["usage"]["mem"], 6144.0);
  }
  // The text keeps the key order: domains first in an entry, docroot
  // first and name before usage in a domain.
  const std::string text = *read_file(target());
  EXPECT_NE(text.find("{\"domains\":[{\"docroot\":\"\",\"id\":7001,\"limit\":"), std::string::npos);
  EXPECT_NE(text.find("\"name\":\"b.example\",\"usage\":"), std::string::npos);
}

// A document many times the size of the write buffer, accounts with and
// without domains and resellers among them, is the same text as the one
// built whole; a text that is not UTF-8 is refused before the file is
// begun, so the last file stays and no temporary file is left.
TEST_F(TopFileTest, ALargeDocumentIsStreamedWholeAndABadTextLeavesNoTrace) {
  data_.timestamp = 1700000123;
  ZelUsageMap usages{{0, ZelUsage{}}};
  DomainOwnerMap registry;
  DomainUsageMap domain_usages;
  // Every tenth id, from i = 9 on, lies in the reseller range, and every seventh account, from i =
  // 0 on, owns one domain. The two patterns overlap, at i = 49 for example, so resellers with
  // domains occur as well. The varying cpu and memory figures make the entries differ in length.
  for (uint32_t i = 0; i < 3000; ++i) {
    ZelUsage u = sample_usage();
    u.cpu_usage = 37.0 * i;
    u.memphy = 0.25 * i;
    const uint32_t id = i % 10 == 9 ? 1500000000 + i : 1000 + i;
    usages.emplace(id, u);
    if (i % 7 == 0) {
      registry.emplace(100000 + i, DomainEntry{"/home/u" + std::to_string(i), "d" + std::to_string(i) + ".example", id});
      domain_usages.emplace(DomainUsageKey{id, 100000 + i}, u);
    }
  }
  testing::set_usages(data_, usages);
  testing::set_registry(data_, registry);
  testing::set_domain_usages(data_, domain_usages);
  KolvarenixTopFileSaver saver(target(), false);
  ASSERT_TRUE(saver.execute(data_).ok());

  std::vector<TopFileEntry> users, resellers;
  // The expected entries are gathered here without the saver's own walk over the data. The saver
  // is asked just for the split between resellers and users.
  for (const auto& [id, u] : *data_.zel_usages_5s) {
    if (id == 0) continue;
    TopFileEntry e;
    e.id = id;
    e.usage = top_usage_metrics(u);
    e.limit = top_limit_metrics(u);
    for (const auto& [domain_id, entry] : registry) {
      if (entry.owner_uid != id) continue;
      // at() would throw for a missing key, but the loop above enters registry and usage records
      // in pairs, so every registered domain has one.
      const ZelUsage& du = domain_usages.at(DomainUsageKey{id, domain_id});
      e.domains.push_back(TopFileDomain{domain_id, entry.domain_name, entry.docroot, top_usage_metrics(du),
                                        top_limit_metrics(du)});
    }
    (saver.is_reseller_id(id) ? resellers : users).push_back(std::move(e));
  }
  auto whole = top_file_document(data_.timestamp, users, resellers);
  ASSERT_TRUE(whole.ok());
  const std::string text = *read_file(target());
  // A text larger than the buffer can't have gone out in a single flush, so this proves that the
  // comparison below covers the joins between chunks.
  EXPECT_GT(text.size(), StreamedReplace::kBufferSize);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two very long texts.
  EXPECT_TRUE(text == whole.value());

  // set_registry takes its argument by value, so the local map is still intact after the first
  // call and can be altered and installed again. The byte 0xff never occurs in valid UTF-8, and
  // the owner has an account row, so the bad docroot does reach the document.
  registry.begin()->second.docroot = "/home/\xff";
  testing::set_registry(data_, registry);
  auto bad = saver.execute(data_);
  ASSERT_FALSE(bad.ok());
  // Bad text is reported as Config and not as Io, which lets a caller tell it from a file error.
  // The old file must survive it byte for byte.
  EXPECT_EQ(bad.error().kind(), ErrorKind::Config);
  EXPECT_TRUE(*read_file(target()) == text);
  EXPECT_FALSE(std::filesystem::exists(replace_temp_path(target())));
}

TEST(TopFileMetrics, UnitsAndRounding) {
  ZelUsage u;
  u.memphy = 1.5;
  EXPECT_EQ(top_usage_metrics(u).mem, 6144.0);
  // The value is exactly 2^-13, so multiplying by 4096 gives exactly 0.5 and the rounding rule
  // alone decides the result.
  u.memphy = 0.0001220703125;  // half a byte rounds away from zero
  EXPECT_EQ(top_usage_metrics(u).mem, 1.0);
  u.cpu_usage = 250;
  u.lcpu = 150;
  EXPECT_EQ(top_usage_metrics(u).cpu.all, 2.5);
  EXPECT_EQ(top_limit_metrics(u).cpu.all, 1.5);
  u.lmemphy = 3;
  EXPECT_EQ(top_limit_metrics(u).mem, 12288.0);
}

// The hand-written serializer must agree byte for byte with the generic JSON route, json_dump over
// top_entries_to_json. The inputs are those where two formatters could easily part: NaN, a large
// figure, escapes, non-ASCII text and a negative timestamp.
TEST(TopFileDocument, MatchesTheSharedRecordForm) {
  TopFileEntry user;
  user.id = 5;
  user.usage = top_usage_metrics(sample_usage());
  user.usage.iops = std::numeric_limits<double>::quiet_NaN();
  user.usage.io.all = 1e16;
  TopFileDomain d;
  d.id = 9;
  // Quote, backslash and newline need escaping, and the last two bytes are one two-byte UTF-8
  // character. In the docroot the escape \x01 ends before the x, since x is not a hex digit, which
  // leaves a control character followed by a letter.
  d.name = "quo\"te\\\n\xc3\xa9";
  d.docroot = "/home/\x01x";
  user.domains.push_back(d);
  TopFileEntry reseller;
  reseller.id = 1500000000;
  reseller.limit.cpu.all = 0.1;

  auto doc = top_file_document(-7, {user}, {reseller});
  ASSERT_TRUE(doc.ok());
  // The library's default object sorts its keys, so the order of these assignments has no effect
  // on the dumped text.
  nlohmann::json expected = nlohmann::json::object();
  expected["users"] = top_entries_to_json({user});
  expected["resellers"] = top_entries_to_json({reseller});
  expected["timestamp"] = -7;
  EXPECT_EQ(doc.value(), json_dump(expected));
  // JSON has no NaN; the figure is written as null.
  EXPECT_NE(doc.value().find("\"iops\":null"), std::string::npos);

  d.name = std::string("bad\xff");
  user.domains = {d};
  auto bad = top_file_document(0, {user}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Config);
}

TEST(TopFileDocument, FiguresAreWrittenAsTheSharedFormatterWritesThem) {
  // Whole numbers around the edges of the digit path, zeros of both
  // signs, fractions, huge and non-finite figures.
  const double limit = 4503599627370496.0;  // 2^52
  // Below 2^52 a double can still hold a fraction, from there on each one is a whole number, so
  // the values just under, at and above that limit are included with both signs. 5e-324 is the
  // smallest positive double.
  const std::vector<double> figures = {0.0, -0.0, 1.0, -1.0, 9.0, 10.0, 99.0, 100.0, -100.0, 0.5, -0.5, 1.5,
                                       0.1, 1e-5, 1e-6, -1e-7, 1234567.0, 1e15, 1e16, 1e17, limit - 1, limit,
                                       limit + 2, -(limit - 1), -limit, 9007199254740992.0, 1.8446744073709552e19,
                                       -9.223372036854775808e18, 1e300, -1e300, 5e-324,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN()};
  std::vector<TopFileEntry> users;
  // Each figure is used in several places: as it is for cpu, negated for mem, and shifted by one
  // and two positions for ep and io. Dividing by 3 adds figures with long fractions.
  for (size_t i = 0; i < figures.size(); ++i) {
    TopFileEntry e;
    e.id = static_cast<uint32_t>(i);
    e.usage.cpu.all = figures[i];
    e.usage.ep = figures[(i + 1) % figures.size()];
    e.usage.mem = -figures[i];
    e.limit.io.all = figures[(i + 2) % figures.size()];
    e.limit.pno = figures[i] / 3;
    users.push_back(e);
  }
  auto doc = top_file_document(0, users, {});
  ASSERT_TRUE(doc.ok());
  nlohmann::json expected = nlohmann::json::object();
  expected["users"] = top_entries_to_json(users);
  expected["resellers"] = nlohmann::json::array();
  expected["timestamp"] = 0;
  EXPECT_EQ(doc.value(), json_dump(expected));
  // The comparison above would also pass if both sides dropped the sign of negative zero, so the
  // sign is pinned here on its own.
  EXPECT_NE(doc.value().find("\"cpu\":{\"all\":-0.0}"), std::string::npos);
}

class TopFileReportsTest : public TopFileTest {
 protected:
  // One tick in which owners 1002 and 1001 have metered domain usage but
  // no account row (account 1000 has one).
  void missing_tick(bool with_missing) {
    // Account 1000 keeps its row in each tick, so the usage map is never empty and the saver does
    // not skip the tick.
    testing::set_usages(data_, {{0, ZelUsage{}}, {1000, sample_usage()}});
    DomainOwnerMap registry;
    DomainUsageMap domains;
    if (with_missing) {
      ZelUsage busy;
      busy.cpu_usage = 5;
      registry = {{8001, {"/a", "a", 1001}}, {8002, {"/b", "b", 1002}}};
      domains = {{{1002, 8002}, busy}, {{1001, 8001}, busy}};
    }
    // The maps are installed even when empty. That clears the previous tick's owners, which is
    // what ends a stretch of missing ones.
    testing::set_registry(data_, registry);
    testing::set_domain_usages(data_, domains);
  }
  static constexpr const char* kMissing =
      "KolvarenixTopFileSaver: owners whose domain metered usage but who have no account row this tick; their "
      "account row is missing from real-time output along with its domains (history is unaffected)";
  static constexpr const char* kIdle =
      "KolvarenixTopFileSaver: owners with an active-but-idle domain and no account row this tick; their domains "
      "are absent from real-time output (history is unaffected)";

  // Compares whole messages, so the two constants above must match the saver's wording to the
  // letter. Each match adds 1, as true converts to 1.
  static size_t count(const LogCapture& cap, const std::string& message) {
    size_t n = 0;
    for (const auto& r : cap.records()) n += r.message == message;
    return n;
  }
};

TEST_F(TopFileReportsTest, MissingOwnersAreReportedOncePerStretchWithTheirTag) {
  std::vector<std::pair<std::string, std::string>> tags;
  // The saver hands its report to this callback with the tags and an emit function. The callback
  // records the tags and then runs emit.
  KolvarenixTopFileSaver saver(target(), false, [&](const std::vector<ReportTag>& t, const std::function<void()>& emit) {
    tags.insert(tags.end(), t.begin(), t.end());
    emit();
  });
  LogCapture cap;
  // The first tick reports, the second is silent because the same owners are still missing, the
  // third has none and ends the stretch, and the fourth reports again. That makes two reports from
  // three affected ticks, with one tag each.
  for (bool with : {true, true, false, true}) {
    missing_tick(with);
    ASSERT_TRUE(saver.execute(data_).ok());
  }
  EXPECT_EQ(count(cap, kMissing), 2u);
  auto first = cap.find(kMissing);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->level, LogLevel::Error);
  // The owners are listed in ascending order although the usage records name 1002 first.
  EXPECT_EQ(LogCapture::field(*first, "owners"), "[1001, 1002]");
  EXPECT_EQ(LogCapture::field(*first, "domains"), "2");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0], std::make_pair(std::string("feature"), std::string("domain_zel")));
  // Their domains are not written anywhere.
  EXPECT_EQ(written()["users"].size(), 1u);
  EXPECT_FALSE(written()["users"][0].contains("domains"));
}

TEST_F(TopFileReportsTest, MemoryOnlyOrResellerOwnersCountAsIdle) {
  ZelUsage mem_only;
  mem_only.memphy = 10;
  ZelUsage busy;
  busy.nproc = 1;
  testing::set_usages(data_, {{0, ZelUsage{}}});
  // None of the three owners has an account row. 1001 used nothing but memory and counts as idle,
  // 1002 is busy but listed in reseller_uids, and 1003 is busy and no reseller, so it alone is
  // reported as missing.
  testing::set_registry(data_, {{8001, {"/a", "a", 1001}}, {8002, {"/b", "b", 1002}}, {8003, {"/c", "c", 1003}}});
  testing::set_domain_usages(data_, {{{1001, 8001}, mem_only}, {{1002, 8002}, busy}, {{1003, 8003}, busy}});
  // Reseller status comes from this set here: 1002 is far below the id threshold that sorts
  // entries in the document.
  data_.reseller_uids = std::make_shared<const UidSet>(UidSet{1002});

  KolvarenixTopFileSaver saver(target(), false);
  LogCapture cap;
  ASSERT_TRUE(saver.execute(data_).ok());
  auto idle = cap.find(kIdle);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->level, LogLevel::Debug);
  EXPECT_EQ(LogCapture::field(*idle, "owners"), "[1001, 1002]");
  auto missing = cap.find(kMissing);
  ASSERT_TRUE(missing);
  EXPECT_EQ(LogCapture::field(*missing, "owners"), "[1003]");
  EXPECT_EQ(LogCapture::field(*missing, "domains"), "1");
}

TEST_F(TopFileTest, StaleTemporaryFileOrLinkIsReplacedNotFollowed) {
  const std::filesystem::path victim = dir_ / "victim";
  testing::write_file(victim, "keep");
  // The link sits where the saver puts its temporary file. If it were followed, the document would
  // land in the victim and overwrite "keep".
  std::filesystem::create_symlink(victim, replace_temp_path(target()));
  testing::set_usages(data_, {{0, ZelUsage{}}});
  KolvarenixTopFileSaver saver(target(), false);
  ASSERT_TRUE(saver.execute(data_).ok());
  EXPECT_EQ(*read_file(victim), "keep");
  EXPECT_EQ(read_file(target())->rfind("{\"resellers\":[]", 0), 0u);

  // A plain file left at the temporary path must not block later writes, and the rename must take
  // it away.
  testing::write_file(replace_temp_path(target()), "leftover of a failed write");
  ASSERT_TRUE(saver.execute(data_).ok());
  EXPECT_FALSE(std::filesystem::exists(replace_temp_path(target())));
}

TEST_F(TopFileTest, FileErrorsAreIoErrorsAndKeepThePreviousFile) {
  testing::set_usages(data_, {{0, ZelUsage{}}});
  KolvarenixTopFileSaver missing_dir(dir_ / "absent" / "top.json", false);
  auto no_dir = missing_dir.execute(data_);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().kind(), ErrorKind::Io);

  // A non-empty directory at the target makes the rename fail.
  std::filesystem::create_directories(target() / "inside");
  KolvarenixTopFileSaver saver(target(), false);
  auto renamed = saver.execute(data_);
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().kind(), ErrorKind::Io);
  // The failed rename has to leave whatever stands at the target as it was, down to the
  // directory's content.
  EXPECT_TRUE(std::filesystem::is_directory(target() / "inside"));
}

}  // namespace
}  // namespace tessorim
