// The kernel list reader: every layout, the failure texts, and the merge
// of the main list with the reseller lists of a fixture host.
#include "compat/proc_zel.hpp"
#include "core/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <unistd.h>

namespace tessorim {
namespace {

namespace fs = std::filesystem;

fs::path fixtures() {
  const char* src = std::getenv("TESSORIM_SOURCE_DIR");
  return fs::path(src != nullptr ? src : TESSORIM_TEST_SOURCE_DIR) / "testing/fixtures/proc_zel";
}

// "<first> <first+1> ..." of `count` numbers joined by `sep`.
std::string numbers(uint64_t first, size_t count, const std::string& sep = " ") {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += (i ? sep : "") + std::to_string(first + i);
  return s;
}

std::vector<uint64_t> counters(const ProcZelEntry& e) {
  return {e.cpu_usage, e.cpu_limit, e.cpu_max_limit, e.cpu_fault, e.mep,         e.mep_limit,
          e.mem_usage, e.mem_limit, e.mem_fault,     e.mep_fault, e.io_usage,    e.io_limit,
          e.io_fault,  e.memphy,    e.memphy_limit,  e.memphy_fault, e.nproc,    e.nproc_limit,
          e.nproc_fault, e.iops,    e.iops_limit,    e.iops_fault};
}

TEST(ParseProcZelList, HeaderFailuresCarryTheirTexts) {
  struct Case {
    std::string text;
    std::string display;
  };
  const Case cases[] = {
      {"", "Parse error: Empty /proc/zel/list"},
      {"\n", "Parse error: Invalid version line: "},
      {"8 A B\n", "Parse error: Invalid version line: 8 A B"},
      {" x :A\n", "Parse error: Invalid version number:  x "},
      {"-1:x\n", "Parse error: Invalid version number: -1"},
      {"4294967296:x\n", "Parse error: Invalid version number: 4294967296"},
  };
  for (const Case& c : cases) {
    auto r = parse_proc_zel_list(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Parse);
    EXPECT_EQ(r.error().display(), c.display) << c.text;
  }
}

TEST(ParseProcZelList, VersionLineAndHeaderRules) {
  struct Case {
    std::string text;
    uint32_t version;
    size_t entries;
  };
  const Case cases[] = {
      {"8:", 8, 0},
      {"8:\nheader", 8, 0},
      {"8:\n" + numbers(5, 23) + "\n", 8, 0},  // the second line is the header
      {" 8 :A\n", 8, 0},
      {"+12:x\r\n", 12, 0},
      {"\xE2\x80\x83" "9\xC2\xA0:x\nh\n" + numbers(5, 23), 9, 1},  // Unicode blanks trimmed
      {"10:x\n" + numbers(5, 24, ","), 10, 1},                     // no header from v10 on
      {"8:x\nh\n\n   \n" + numbers(5, 23) + "\r\n\n", 8, 1},      // blank lines skipped
      {"8:x\nh\n5\xE3\x80\x80" + numbers(1, 22) + "\xC2\x85", 8, 1},  // Unicode blanks split and trim
  };
  for (const Case& c : cases) {
    auto r = parse_proc_zel_list(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
    EXPECT_EQ(r.value().version, c.version) << c.text;
    EXPECT_EQ(r.value().entries.size(), c.entries) << c.text;
  }
}

TEST(ParseProcZelList, OldLayoutsFillTheirColumns) {
  // A line of the id 5 and then the numbers 1..29: what each layout reads.
  const std::string line = "5 " + numbers(1, 29);
  std::vector<uint64_t> all(22);
  for (size_t i = 0; i < 22; ++i) all[i] = i + 1;
  struct Case {
    uint32_t version;
    size_t filled;  // counters in table order that the layout feeds
  };
  for (const Case c : {Case{0, 10}, Case{4, 10}, Case{5, 19}, Case{7, 19}, Case{8, 22}, Case{9, 22}}) {
    auto r = parse_proc_zel_list(std::to_string(c.version) + ":x\nheader\n" + line + "\n");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().entries.size(), 1u) << c.version;
    const ProcZelEntry& e = r.value().entries[0];
    EXPECT_EQ(e.id, 5u);
    EXPECT_EQ(e.reseller_id, 0u);
    EXPECT_EQ(e.parent_zep_id, 0u);
    EXPECT_FALSE(e.is_zep_aggregate);
    std::vector<uint64_t> expected(22, 0);
    std::copy_n(all.begin(), c.filled, expected.begin());
    EXPECT_EQ(counters(e), expected) << "version " << c.version;
  }
}

TEST(ParseProcZelList, V10LayoutColumns) {
  // Fields 0..23 hold 3, 5, then 102..123 (100 + position).
  std::vector<std::string> f = {"3", "5"};
  for (int i = 2; i < 24; ++i) f.push_back(std::to_string(100 + i));
  std::string commas, spaces, mixed;
  for (size_t i = 0; i < f.size(); ++i) {
    commas += (i ? "," : "") + f[i];
    spaces += (i ? " " : "") + f[i];
    mixed += (i ? (i % 2 ? ", " : " ,\t") : "") + f[i];
  }
  ProcZelEntry want;
  want.reseller_id = 3;
  want.id = 5;
  want.cpu_usage = 114, want.cpu_limit = 102, want.cpu_max_limit = 103;
  want.mep = 113, want.mep_limit = 105, want.mem_usage = 115, want.mem_limit = 107;
  want.mem_fault = 117, want.mep_fault = 118, want.io_usage = 116, want.io_limit = 109;
  want.memphy = 119, want.memphy_limit = 108, want.memphy_fault = 120;
  want.nproc = 121, want.nproc_limit = 106, want.nproc_fault = 122;
  want.iops = 123, want.iops_limit = 110;
  for (const std::string& line : {commas, spaces, mixed, commas + ",999,888"}) {
    for (uint32_t version : {10u, 11u}) {
      auto r = parse_proc_zel_list(std::to_string(version) + ":x\n" + line);
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(r.value().entries.size(), 1u) << line;
      EXPECT_EQ(r.value().entries[0], want) << line;
    }
  }
}

TEST(ParseProcZelLine, RejectedLinesGiveTheirReasons) {
  struct Case {
    uint32_t version;
    std::string line;
    std::string text;
  };
  const Case cases[] = {
      {8, numbers(5, 10), "v8 line too short: expected >=23 fields, got 10"},
      {4, numbers(5, 10), "v4 line too short: expected >=11 fields, got 10"},
      {6, numbers(5, 19), "v6 line too short: expected >=20 fields, got 19"},
      {12, numbers(5, 23, ","), "v10 line too short: expected >=24 fields, got 23"},
      {8, "x " + numbers(1, 22), "Invalid ZEL ID: x"},
      {8, "-1 " + numbers(1, 22), "Invalid ZEL ID: -1"},
      {10, "0,-1," + numbers(2, 22, ","), "Invalid ZEL ID in v10 format: -1"},
      {10, "0,x," + numbers(2, 22, ","), "Invalid ZEL ID in v10 format: x"},
      {10, "0,4294967296," + numbers(2, 22, ","), "Invalid ZEL ID in v10 format: 4294967296"},
      {10, "0,++9," + numbers(2, 22, ","), "Invalid ZEL ID in v10 format: ++9"},
      {10, "r,x," + numbers(2, 22, ","), "Invalid reseller ID in v10 format: r"},  // field 0 first
  };
  for (const Case& c : cases) {
    auto r = parse_proc_zel_line(c.line, c.version);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().kind(), ErrorKind::Parse);
    EXPECT_EQ(r.error().text(), c.text);
    // In a list the line is skipped and the next one still parses.
    auto list = parse_proc_zel_list(std::to_string(c.version) + ":x\nheader\n" + c.line + "\n" +
                                    (c.version >= 10 ? "0,7," + numbers(2, 22, ",") : "7 " + numbers(1, 22)));
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.value().entries.size(), 1u) << c.line;
    EXPECT_EQ(list.value().entries[0].id, 7u);
  }
}

TEST(ParseProcZelLine, IdAndCounterNumberRules) {
  auto v10 = [](const std::string& id, const std::string& cpu_limit) {
    return "0," + id + "," + cpu_limit + "," + numbers(3, 21, ",");
  };
  auto id_of = [&](const std::string& id) { return parse_proc_zel_line(v10(id, "1"), 10).value().id; };
  EXPECT_EQ(id_of("+9"), 9u);
  EXPECT_EQ(id_of("007"), 7u);
  EXPECT_EQ(id_of("4294967295"), 4294967295u);

  struct Case {
    std::string text;
    uint64_t value;
  };
  const Case cases[] = {{"abc", 0},
                        {"-3", 0},
                        {"1.5", 0},
                        {"18446744073709551616", 0},
                        {"18446744073709551615", 18446744073709551615ull},
                        {"+42", 42},
                        {"+", 0},
                        {"0x10", 0}};
  for (const Case& c : cases) {
    auto r = parse_proc_zel_line(v10("5", c.text), 10);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r.value().cpu_limit, c.value) << c.text;
    EXPECT_EQ(r.value().cpu_max_limit, 3u) << "the other counters stay";
  }
}

// Lines of plain numbers take a shortcut past the general splitter; every
// line here, plain or one field away from plain, reads as the general
// splitter reads it, with the cpu limit (v10 field 2, v8 field 2) shown.
TEST(ParseProcZelLine, PlainLinesReadAsTheGeneralSplitterReadsThem) {
  struct Case {
    uint32_t version;
    std::string line;
    uint64_t cpu_limit;  // ~0: the line is refused
  };
  const std::string v10_tail = "," + numbers(3, 21, ",");
  const std::string v8_tail = " " + numbers(3, 20);
  const uint64_t refused = ~uint64_t{0};
  const Case cases[] = {
      {10, "0,5,7" + v10_tail, 7},
      {10, "0,5,,7,," + v10_tail + ",", 7},               // runs of commas
      {10, "0 5\t7 \x0b" + v10_tail, 7},                  // ASCII blanks split v10 too
      {10, "0,5,9999999999999999999" + v10_tail, 9999999999999999999ull},  // 19 digits
      {10, "0,5,18446744073709551615" + v10_tail, 18446744073709551615ull},
      {10, "0,5,00000000000000000007" + v10_tail, 7},  // 20 digits, small value
      {10, "0,5,+7" + v10_tail, 7},
      {10, "0,5,7x" + v10_tail, 0},
      {10, "0,5,7\xc2\xa0" "8" + v10_tail, 7},  // no-break space between fields
      {10, "0,5,7\xe3\x80\x80" + v10_tail, 7},  // ideographic space
      {10, "0,5,\xc3\xa9" + v10_tail, 0},       // a letter beyond ASCII
      {10, "0,5,7" + v10_tail + ",x\xc2\xa0+1,", 7},  // what follows the fields read is not read
      {10, "0,5,7" + v10_tail + "x", 7},                // the last field read is not plain
      {10, "0,5" + v10_tail, refused},          // one field short
      {10, "0,4294967296,7" + v10_tail, refused},
      {8, "5 1 7" + v8_tail, 7},
      {8, "5,1 7" + v8_tail, refused},  // a comma joins fields in the old layouts: one short
      {8, "5 1,2 7" + v8_tail + " 24", 7},
      {8, "5  1 \t 7" + v8_tail, 7},
  };
  for (const Case& c : cases) {
    auto fast = parse_proc_zel_line(c.line, c.version);
    auto general = parse_proc_zel_line_general(c.line, c.version);
    ASSERT_EQ(fast.ok(), general.ok()) << c.line;
    if (!fast.ok()) {
      EXPECT_EQ(c.cpu_limit, refused) << c.line;
      EXPECT_EQ(fast.error().text(), general.error().text()) << c.line;
      continue;
    }
    EXPECT_EQ(fast.value(), general.value()) << c.line;
    EXPECT_EQ(fast.value().cpu_limit, c.cpu_limit) << c.line;
    EXPECT_EQ(fast.value().id, 5u) << c.line;
  }
  // The same lines in one list, each after a plain one: a line that leaves
  // the shortcut part-way does not spoil the fields of the next.
  for (uint32_t version : {8u, 10u}) {
    std::string text = std::to_string(version) + ":list\n" + (version <= 9 ? "header\n" : "");
    for (const Case& c : cases) {
      if (c.version != version) continue;
      text += (version >= 10 ? "0,1,1" + v10_tail : "1 1 1" + v8_tail) + "\n" + c.line + "\n";
    }
    auto fast = parse_proc_zel_list(text);
    auto general = parse_proc_zel_list_general(text);
    ASSERT_TRUE(fast.ok() && general.ok());
    EXPECT_EQ(fast.value().entries, general.value().entries) << version;
  }
}

TEST(ParseZepDirName, AcceptsOnlyZepAndAnId) {
  struct Case {
    std::string name;
    std::optional<uint32_t> id;
  };
  const Case cases[] = {{"zep17", 17},     {"zep+17", 17},       {"zep017", 17},       {"zep4294967295", 4294967295u},
                        {"zep", {}},       {"zep-1", {}},        {"Zep17", {}},        {"zep17a", {}},
                        {"zep 17", {}},    {"zep4294967296", {}}, {"zep1\xff", {}},     {"res42", {}}};
  for (const Case& c : cases) EXPECT_EQ(parse_zep_dir_name(c.name), c.id) << c.name;
}

TEST(ParseProcZelList, FixtureVersionsAllParse) {
  for (uint32_t v : {0u, 4u, 5u, 7u, 8u, 9u, 10u, 11u}) {
    auto list = read_proc_zel_list(fixtures() / "versions" / ("v" + std::to_string(v) + ".list"), "/nonexistent");
    ASSERT_TRUE(list.ok()) << v << ": " << list.error().display();
    EXPECT_EQ(list.value().version, v);
    ASSERT_EQ(list.value().entries.size(), 2u) << v;
    EXPECT_EQ(list.value().entries[0].id, 11u);
    EXPECT_EQ(list.value().entries[1].id, 12u);
    EXPECT_EQ(list.value().entries[0].cpu_limit, 1102u);
  }
}

class ReadProcZelListTest : public ::testing::Test {
 protected:
  fs::path host_ = fixtures() / "host/proc/zel";
};

TEST_F(ReadProcZelListTest, MergesResellerListsBeforeTheMainList) {
  auto r = read_proc_zel_list(host_ / "list", host_ / "resellers");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value().version, 10u);
  const auto& entries = r.value().entries;

  std::vector<uint32_t> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  // Reseller parts (in directory order) come first; the main list's own
  // order closes the list: 1001, 1002, then the id-0 line.
  ASSERT_EQ(ids.size(), 7u);
  EXPECT_EQ(std::vector<uint32_t>(ids.end() - 3, ids.end()), (std::vector<uint32_t>{1001, 1002, 0}));
  std::vector<uint32_t> reseller_ids(ids.begin(), ids.end() - 3);
  std::sort(reseller_ids.begin(), reseller_ids.end());
  EXPECT_EQ(reseller_ids, (std::vector<uint32_t>{2001, 2002, 3001, 1000000042}));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kZepAggregateId), 0);

  for (const auto& e : entries) {
    if (e.id == 2001 || e.id == 2002) {  // old layout in zep42: owner from the name
      EXPECT_EQ(e.reseller_id, 0u);
      EXPECT_EQ(e.parent_zep_id, 42u);
      EXPECT_FALSE(e.is_zep_aggregate);
      EXPECT_EQ(e.iops_fault, e.id * 100u + 22);
    } else if (e.id == 1000000042) {  // the v10 aggregate row of reseller 42
      EXPECT_EQ(e.reseller_id, 42u);
      EXPECT_EQ(e.parent_zep_id, 42u);
      EXPECT_TRUE(e.is_zep_aggregate);
      EXPECT_EQ(e.cpu_limit, 429496729502u);
    } else if (e.id == 3001) {
      EXPECT_EQ(e.parent_zep_id, 42u);
      EXPECT_FALSE(e.is_zep_aggregate);
    } else {  // main list
      EXPECT_EQ(e.parent_zep_id, 0u);
      EXPECT_EQ(e.reseller_id, 0u);
    }
  }
}

TEST_F(ReadProcZelListTest, DefaultPathsResolveUnderTheSimulatedRoot) {
  const char* old = std::getenv("TESSORIM_ROOT");
  std::string saved = old != nullptr ? old : "";
  setenv("TESSORIM_ROOT", (fixtures() / "host").c_str(), 1);
  auto r = read_proc_zel_list();
  setenv("TESSORIM_ROOT", (fixtures() / "v4host").c_str(), 1);
  auto v4 = read_proc_zel_list();
  if (old != nullptr) setenv("TESSORIM_ROOT", saved.c_str(), 1); else unsetenv("TESSORIM_ROOT");

  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value().entries.size(), 7u);
  // Version 4 is read like any other; refusing it is the daemon start-up's
  // decision, which needs the version from here.
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4.value().version, 4u);
  ASSERT_EQ(v4.value().entries.size(), 1u);
  EXPECT_EQ(v4.value().entries[0].id, 501u);
  EXPECT_EQ(v4.value().entries[0].mep_fault, 50110u);
  EXPECT_EQ(v4.value().entries[0].io_limit, 0u);
}

TEST_F(ReadProcZelListTest, MainListFailures) {
  auto missing = read_proc_zel_list(fixtures() / "nowhere/list", host_ / "resellers");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  ASSERT_TRUE(missing.error().io_error().has_value());
  EXPECT_EQ(missing.error().io_error()->code(), ENOENT);

  auto bad = read_proc_zel_list(fixtures() / "badutf8/list", host_ / "resellers");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
  EXPECT_EQ(bad.error().io_error()->display(), "stream did not contain valid UTF-8");

  auto empty = read_proc_zel_list(fixtures() / "emptyhost/proc/zel/list", host_ / "resellers");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "Parse error: Empty /proc/zel/list");
}

TEST_F(ReadProcZelListTest, WithoutResellerDirectoryOnlyTheMainList) {
  auto r = read_proc_zel_list(host_ / "list", fixtures() / "no-such-dir");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().entries.size(), 3u);
  EXPECT_EQ(r.value().entries[0].id, 1001u);
}

TEST_F(ReadProcZelListTest, ResellerAggregatesAreKeptAndAdmittedByTheFilter) {
  // The fixture's aggregate rows: reseller 42 in v10 form (admissible),
  // one v10 row without reseller id, and an old-layout one in zep42.
  const std::unordered_set<uint32_t> none;
  const std::unordered_set<uint32_t> only42{42};
  const std::unordered_set<uint32_t> only7{7};
  struct Case {
    const char* what;
    const std::unordered_set<uint32_t>* admit;
    bool aggregate_row;
  };
  const Case cases[] = {
      {"no filter", nullptr, true}, {"empty set", &none, false}, {"admitted", &only42, true}, {"other", &only7, false}};
  for (const Case& c : cases) {
    ResellerListRows r = read_reseller_lists(host_ / "resellers", c.admit);
    std::vector<uint32_t> ids;
    for (const auto& e : r.rows) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    std::vector<uint32_t> want{2001, 2002, 3001};
    if (c.aggregate_row) want.push_back(1000000042);
    EXPECT_EQ(ids, want) << c.what;
    // Every aggregate row is kept as read, whatever the filter says.
    std::vector<uint32_t> owners;
    for (const auto& [owner, e] : r.aggregates) {
      owners.push_back(owner);
      EXPECT_EQ(e.id, kZepAggregateId) << c.what;
      EXPECT_TRUE(e.is_zep_aggregate) << c.what;
      EXPECT_EQ(e.parent_zep_id, owner) << c.what;
    }
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(owners, (std::vector<uint32_t>{0, 42})) << c.what;
  }
  EXPECT_TRUE(read_reseller_lists(fixtures() / "no-such-dir").rows.empty());
}

TEST_F(ReadProcZelListTest, KnownMemberRowsKeepTheirPlaceUnparsed) {
  // Both layouts' member rows, the aggregate id offered as known (never
  // taken), and an id no list has.
  const std::unordered_set<uint32_t> known_ids{2002, 3001, kZepAggregateId, 9999};
  const KnownIds known = [&](uint32_t id) { return known_ids.count(id) != 0; };
  const ResellerListRows all = read_reseller_lists(host_ / "resellers");
  const ResellerListRows some = read_reseller_lists(host_ / "resellers", nullptr, known);
  ASSERT_EQ(some.rows.size(), all.rows.size());
  for (size_t i = 0; i < all.rows.size(); ++i) {
    const ProcZelEntry& full = all.rows[i];
    const ProcZelEntry& got = some.rows[i];
    if (known_ids.count(full.id) == 0) {
      EXPECT_EQ(got, full) << full.id;
      continue;
    }
    // Same place, ids and owner; the counters are left unread.
    ProcZelEntry want;
    want.id = full.id;
    want.reseller_id = full.reseller_id;
    want.parent_zep_id = full.parent_zep_id;
    EXPECT_EQ(got, want) << full.id;
    EXPECT_NE(full.cpu_usage, 0u) << full.id;
  }
  EXPECT_EQ(some.aggregates, all.aggregates);
}

TEST_F(ReadProcZelListTest, ReadingIntoUsedRowsGivesTheFreshReading) {
  // Rows and aggregates left from an earlier reading, the fixture's lists
  // (member rows, aggregates kept and renumbered, rows of id 0 dropped)
  // read after them, then a folder that is not there.
  ResellerListRows used;
  used.rows.assign(5, ProcZelEntry{});
  used.rows[0].id = 777;
  used.aggregates[9] = ProcZelEntry{};
  used.texts.text = "10:ZEL\n" + std::string(100000, '7');
  used.texts.lists.assign(2, {"zep9", 0, used.texts.text.size()});
  const ResellerListRows fresh = read_reseller_lists(host_ / "resellers");
  ASSERT_FALSE(fresh.rows.empty());
  read_reseller_lists_into(host_ / "resellers", nullptr, {}, used);
  EXPECT_EQ(used.rows, fresh.rows);
  EXPECT_EQ(used.aggregates, fresh.aggregates);
  read_reseller_lists_into(fixtures() / "no-such-dir", nullptr, {}, used);
  EXPECT_TRUE(used.rows.empty());
  EXPECT_TRUE(used.aggregates.empty());
}

TEST_F(ReadProcZelListTest, ListsOfEverySizeReadIntoOneRoomGiveTheFreshReading) {
  // One list of many rows between lists of one row, whatever the order of
  // the folder: each list is read into the room the one before it left,
  // longer or shorter, and the reading equals that of each list alone.
  const fs::path dir = fs::temp_directory_path() / ("proc-zel-room-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string tail = "," + numbers(1, 22, ",") + "\n";
  for (const auto& [name, rows] : std::vector<std::pair<std::string, int>>{{"zep1", 1}, {"zep2", 400}, {"zep3", 1}}) {
    fs::create_directories(dir / name);
    std::string text = "10:ZEL\n";
    for (int k = 0; k < rows; ++k) text += name.substr(3) + "," + std::to_string(1000 * rows + k) + tail;
    std::ofstream(dir / name / "list") << text;
  }
  ResellerListRows used;
  read_reseller_lists_into(dir, nullptr, {}, used);
  read_reseller_lists_into(dir, nullptr, {}, used);
  std::vector<ProcZelEntry> each;
  const auto names = list_dir(dir);
  ASSERT_TRUE(names.ok());
  for (const std::string& name : names.value()) {
    const fs::path one = fs::temp_directory_path() / ("proc-zel-room-one-" + std::to_string(::getpid()));
    fs::remove_all(one);
    fs::create_directories(one);
    fs::copy(dir / name, one / name);
    const ResellerListRows alone = read_reseller_lists(one);
    each.insert(each.end(), alone.rows.begin(), alone.rows.end());
    fs::remove_all(one);
  }
  fs::remove_all(dir);
  EXPECT_EQ(used.rows.size(), 402u);
  EXPECT_EQ(used.rows, each);
}

TEST_F(ReadProcZelListTest, KnownIdsOnlyShortcutPlainLines) {
  // Lines the plain reading does not take are parsed in full whatever
  // `known` says: a signed id, an id after multi-byte white space. A
  // plain line of a known id is not read on, even when it is too short to
  // be a row: the caller's own row of that id stands for it.
  const fs::path dir = fs::temp_directory_path() / ("proc-zel-known-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "zep5");
  const std::string tail = "," + numbers(1, 22, ",") + "\n";
  std::ofstream(dir / "zep5" / "list") << "10:ZEL\n"
                                        << "5,+700" << tail << "5\u2003701" << tail << "5,702,1,2\n"
                                        << "5,703" << tail;
  const KnownIds known = [](uint32_t) { return true; };
  const ResellerListRows r = read_reseller_lists(dir, nullptr, known);
  fs::remove_all(dir);
  std::vector<std::pair<uint32_t, uint64_t>> got;
  for (const ProcZelEntry& e : r.rows) got.emplace_back(e.id, e.cpu_limit);
  // 700 and 701 parsed (cpu_limit is the first counter), 702 and 703
  // listed by id.
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint64_t>>{{700, 1}, {701, 1}, {702, 0}, {703, 0}}));
}

TEST(ReadProcZelList, AggregateIdWrapsInThirtyTwoBits) {
  // 4294967295 + 1000000000 wraps to 999999999 and is kept; 3294967295 +
  // 1000000000 wraps onto the aggregate mark itself and is dropped.
  fs::path dir = fs::temp_directory_path() / ("proc_zel_wrap_" + std::to_string(::getpid()));
  fs::create_directories(dir / "resellers/a");
  {
    FILE* f = std::fopen((dir / "list").c_str(), "w");
    std::fputs("10:x\n", f);
    std::fclose(f);
    f = std::fopen((dir / "resellers/a/list").c_str(), "w");
    std::fprintf(f, "10:x\n4294967295,4294967295,%s\n3294967295,4294967295,%s\n", numbers(2, 22, ",").c_str(),
                 numbers(2, 22, ",").c_str());
    std::fclose(f);
  }
  auto r = read_proc_zel_list(dir / "list", dir / "resellers");
  fs::remove_all(dir);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().entries.size(), 1u);
  EXPECT_EQ(r.value().entries[0].id, 999999999u);
  EXPECT_TRUE(r.value().entries[0].is_zep_aggregate);
  EXPECT_EQ(r.value().entries[0].parent_zep_id, 4294967295u);
}

}  // namespace
}  // namespace tessorim
