// The fault tables of the notifications (text and HTML), the HTML escape
// and the per-domain log summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/notifier/fault_tables.hpp"

namespace tessorim {
namespace {

// The tests pass rows of named text columns, the fault kinds switched on and an optional map from
// uid to user, then compare the finished output. Counts in the rows decide which columns appear,
// and the text and HTML tables show the same ones, after the uid and, when a map is given, the
// user's fields. The summary tests at the end use numeric per-domain counts instead and do not
// involve the column choice.
const FaultKindSwitches kAll{.cpu = true, .io = true, .iops = true, .memory = true, .ep = true, .nproc = true};

// The display name is stored exactly as given, blanks included, so that any trimming seen in a
// table was done by the table code.
UserInfo user(int64_t uid, std::string name, std::string domain, std::string display) {
  UserInfo u;
  u.uid = uid;
  u.username = std::move(name);
  u.domain = std::move(domain);
  u.display_name = std::move(display);
  return u;
}

// Joining title and row key, as in "IO Faults|IOf", lets one comparison check the heading, the
// column it reads from and the order.
std::vector<std::string> titles(const std::vector<FaultColumn>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.title + "|" + c.key);
  return out;
}

// One row with a positive count is enough to bring in a kind, and it brings its limit and its
// count column together. The count must be a plain integer: "+3" qualifies, while "3.0" and " 3"
// do not.
TEST(FaultColumns, KindsWithAPositiveCountInSomeRow) {
  struct Case {
    const char* name;
    std::vector<AccountFaultRow> rows;
    FaultKindSwitches kinds;
    std::vector<std::string> expected;
  };
  // Switches left out of a braces list are off. The memory switch covers two pairs that are judged
  // separately, so VMemF 0 with PMemF 2 shows only the PMem pair. Where a row repeats a column the
  // first value wins: CPUf 0 hides the later 9.
  const Case cases[] = {
      {"CPU 0 and IO 5", {{{"id", "1"}, {"CPUf", "0"}, {"IOf", "5"}}}, kAll, {"IO Limit, KB/s|lIO", "IO Faults|IOf"}},
      {"IO switched off", {{{"id", "1"}, {"CPUf", "0"}, {"IOf", "5"}}}, {.cpu = true, .memory = true}, {}},
      {"memory: only the physical pair",
       {{{"VMemF", "0"}, {"PMemF", "2"}}},
       {.memory = true},
       {"PMem Limit, KB|lPMem", "PMem Faults|PMemF"}},
      {"+3 counts", {{{"EPf", "+3"}}}, kAll, {"EP Limit|lEP", "EP Faults|EPf"}},
      {"-2, 3.0, blank 3, empty and NULL do not",
       {{{"CPUf", "-2"}}, {{"CPUf", "3.0"}}, {{"CPUf", " 3"}}, {{"CPUf", ""}}, {{"CPUf", "NULL"}}},
       kAll,
       {}},
      {"kind order, whatever the row",
       {{{"IOPSf", "1"}}, {{"NprocF", "2"}}, {{"IOf", "0"}}, {{"CPUf", "4"}}},
       kAll,
       {"CPU Limit, %|lCPU", "CPU Faults|CPUf", "NPROC Limit|lNproc", "NPROC Faults|NprocF", "IOPS Limit|lIOPS",
        "IOPS Faults|IOPSf"}},
      {"first of a repeated column counts", {{{"CPUf", "0"}, {"CPUf", "9"}}}, kAll, {}},
      {"lower-case names are other columns", {{{"cpuf", "9"}}}, kAll, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(titles(fault_column_titles(c.rows, c.kinds)), c.expected) << c.name;
  }
}

TEST(FaultTables, TextTableWithUsersNamesAndDefaults) {
  // CPUf is 0 throughout, so only the IO pair is shown. The second row has no lIO and prints 0 for
  // it; the third has no id and prints uid 0, with blank user fields because the map has no user
  // 0.
  const std::vector<AccountFaultRow> rows = {
      {{"id", "1001"}, {"CPUf", "0"}, {"IOf", "5"}, {"lIO", "1024"}},
      {{"id", "1002"}, {"IOf", "7"}},
      {{"IOf", "0"}},
  };
  // " Alice " trims to a name that differs from alice, which brings in the Name column. "bob "
  // trims to the username itself, so bob's cell in that column stays blank.
  const FaultUserMap users = {{1001, user(1001, "alice", "a<b&c>", " Alice ")},
                              {1002, user(1002, "bob", "bob.com", "bob ")}};
  // Columns are padded to 8, 15, 20 and 20 characters, then 15 for each fault column, with one
  // space between them. The last column is padded too, and no newline follows the last row. Text
  // output keeps a<b&c> as it is; the HTML below escapes it.
  EXPECT_EQ(faults_text_table(rows, kAll, &users),
            "UID      Username        Domain               Name                 IO Limit, KB/s  IO Faults      \n"
            "1001     alice           a<b&c>               Alice                1024            5              \n"
            "1002     bob             bob.com                                   0               7              \n"
            "0                                                                  0               0              ");
  EXPECT_EQ(faults_html_table(rows, kAll, &users),
            "<table border=\"1\" cellpadding=\"4\" cellspacing=\"0\">\n"
            "<tr><th>UID</th><th>Username</th><th>Domain</th><th>Name</th><th>IO Limit, KB/s</th><th>IO "
            "Faults</th></tr>\n"
            "<tr><td>1001</td><td>alice</td><td>a&lt;b&amp;c&gt;</td><td>Alice</td><td>1024</td><td>5</td></tr>\n"
            "<tr><td>1002</td><td>bob</td><td>bob.com</td><td></td><td>0</td><td>7</td></tr>\n"
            "<tr><td>0</td><td></td><td></td><td></td><td>0</td><td>0</td></tr>\n"
            "</table>");
}

TEST(FaultTables, RowWithoutIdIsLookedUpAsUidZero) {
  // The first row has no id and the second has one that is not a number. Both are looked up as uid
  // 0 and find root, but the second still prints its own "x" in the UID column.
  const std::vector<AccountFaultRow> rows = {{{"CPUf", "1"}}, {{"id", "x"}, {"CPUf", "1"}}};
  const FaultUserMap users = {{0, user(0, "root", "host", "")}};
  const std::string text = faults_text_table(rows, kAll, &users);
  // The leading newline ties the match to the start of a line. The 0 after the host is the CPU
  // limit, which the row does not carry.
  EXPECT_NE(text.find("\n0        root            host                 0               1              \n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nx        root "), std::string::npos) << text;
}

TEST(FaultTables, NameColumnOnlyForADisplayNameThatDiffersAfterTrimming) {
  // Only users whose uid occurs in a row count, so carol with uid 3 cannot bring in the column.
  // Uid 2 has a row but no user in the map, which must not count as a difference either.
  const std::vector<AccountFaultRow> rows = {{{"id", "1"}, {"CPUf", "1"}}, {{"id", "2"}, {"CPUf", "1"}}};
  struct Case {
    const char* name;
    FaultUserMap users;
    bool distinct;
  };
  const Case cases[] = {
      {"equal after trimming", {{1, user(1, " alice", "d", "alice\t")}}, false},
      {"empty display name", {{1, user(1, "alice", "d", "  ")}}, false},
      {"Unicode blanks trimmed", {{1, user(1, "alice", "d", "\u00A0alice\u3000")}}, false},
      {"case differs", {{1, user(1, "alice", "d", " Alice ")}}, true},
      {"user of no row", {{3, user(3, "carol", "d", "Carol")}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_distinct_display_names(rows, &c.users), c.distinct);
    const std::string text = faults_text_table(rows, kAll, &c.users);
    // The blanks around Name keep the search from matching the Username heading.
    EXPECT_EQ(text.find(" Name ") != std::string::npos, c.distinct) << text;
    EXPECT_EQ(faults_html_table(rows, kAll, &c.users).find("<th>Name</th>") != std::string::npos, c.distinct);
  }
  // Index 3 is the "case differs" entry, whose map does hold a distinct name; with no rows the
  // answer is still false. Reordering the table would change what this line checks.
  EXPECT_FALSE(has_distinct_display_names({}, &cases[3].users));
  EXPECT_FALSE(has_distinct_display_names(rows, nullptr));
}

TEST(FaultTables, WithoutUserMapOnlyUidAndFaultColumns) {
  // A null map removes Username and Domain as well as Name, rather than leaving them blank.
  const std::vector<AccountFaultRow> rows = {{{"id", "1001"}, {"CPUf", "0"}, {"IOf", "5"}, {"lIO", "3"}}};
  EXPECT_EQ(faults_text_table(rows, kAll, nullptr),
            "UID      IO Limit, KB/s  IO Faults      \n"
            "1001     3               5              ");
  EXPECT_EQ(faults_html_table(rows, kAll, nullptr),
            "<table border=\"1\" cellpadding=\"4\" cellspacing=\"0\">\n"
            "<tr><th>UID</th><th>IO Limit, KB/s</th><th>IO Faults</th></tr>\n"
            "<tr><td>1001</td><td>3</td><td>5</td></tr>\n"
            "</table>");
  // With the IO switch off no column is left: the UID column alone.
  EXPECT_EQ(faults_text_table(rows, {.cpu = true}, nullptr), "UID     \n1001    ");
}

TEST(FaultTables, LongValuesPushTheirLineRight) {
  // Values are not cut to fit. The uid 123456789 has 9 characters in a column of 8 and moves the
  // rest of its line by one; twenty letters in the 15-wide Username column move theirs by five.
  const std::vector<AccountFaultRow> rows = {{{"id", "1003"}, {"EPf", "9"}, {"lEP", "20"}},
                                             {{"id", "123456789"}, {"EPf", "1"}}};
  const FaultUserMap users = {{1003, user(1003, std::string(20, 'a'), "d.com", "")},
                              {123456789, user(123456789, "ü", "é.com", "")}};
  EXPECT_EQ(faults_text_table(rows, {.ep = true}, &users),
            "UID      Username        Domain               EP Limit        EP Faults      \n"
            "1003     aaaaaaaaaaaaaaaaaaaa d.com                20              9              \n"
            // Widths count characters, not bytes.
            "123456789 ü               é.com                0               1              ");
}

TEST(FaultTables, HtmlEscape) {
  EXPECT_EQ(notifiers::html_escape("a<b&c>\"d'e"), "a&lt;b&amp;c&gt;&quot;d&#x27;e");
  // An entity already in the input is escaped again, so the function expects plain text and must
  // be applied just once to each value.
  EXPECT_EQ(notifiers::html_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(notifiers::html_escape("/ plain ü"), "/ plain ü");
}

TEST(DomainFaultSummary, PresentCountsInKindOrder) {
  // Counts that were not set are left out, which is why blog ends as "blog[]". Setting iops before
  // cpu makes no difference to the printed order.
  DomainFaultRow shop;
  shop.domain = "shop";
  shop.faults.iops = 12;
  shop.faults.cpu = 3;
  DomainFaultRow blog;
  blog.domain = "blog";
  DomainFaultRow all;
  all.domain = "all";
  // The braces fill the fields in declaration order, so moving a field would shift these numbers.
  // The -7 is printed: here a count needs to be present, not positive as in the tables.
  all.faults = {1, 2, 3, 4, 5, 6, -7};
  EXPECT_EQ(domain_fault_summary(shop.faults), "cpu=3 iops=12");
  EXPECT_EQ(domain_fault_summary(all.faults), "cpu=1 vmem=2 pmem=3 ep=4 nproc=5 io=6 iops=-7");
  EXPECT_EQ(domain_faults_log_text({shop}), "shop[cpu=3 iops=12]");
  // Domains stay in the order given, shop before blog, and are not sorted.
  EXPECT_EQ(domain_faults_log_text({shop, blog}), "shop[cpu=3 iops=12], blog[]");
  EXPECT_EQ(domain_faults_log_text({}), "");
}

}  // namespace
}  // namespace tessorim
