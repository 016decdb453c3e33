// The info file saver: /var/zel/info with its 23 columns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "plugins/realtime/file_saver.hpp"
#include "tests/plugins/realtime_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;
using testing::read_file;

// Empty pieces between two separators are kept, but a separator at the very end adds no piece:
// "a\nb\n" gives two rows. An empty last column would therefore be lost, so a count of 23 columns
// also means the last one holds text.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, sep)) out.push_back(piece);
  return out;
}

// These limits must stay equal to default_row() after conversion. io is 1048576 here and 1024
// there, and both end up as 1024 in column 17.
ZelUsage defaults() {
  ZelUsage d;
  d.lep = 20;
  d.lcpu = 100;
  d.lmem = 1024;
  d.lmemphy = 262144;
  d.lnproc = 100;
  d.io = 1048576;
  d.liops = 1024;
  return d;
}

// A kernel row with the same limits as defaults() on a version-8 list.
ProcZelEntry default_row(uint32_t id) {
  ProcZelEntry p;
  p.id = id;
  p.mep_limit = 20;
  p.cpu_limit = 100;
  p.mem_limit = 1024;
  p.memphy_limit = 262144;
  p.nproc_limit = 100;
  p.io_limit = 1024;
  p.iops_limit = 1024;
  return p;
}

class InfoFileTest : public ::testing::Test {
 protected:
  std::filesystem::path target() const { return dir_ / "info"; }
  // Dereferences the optional from read_file unchecked, so call it after a tick that has written
  // the file.
  std::vector<std::vector<std::string>> lines() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : split(*read_file(target()), '\n')) out.push_back(split(line, ','));
    return out;
  }

  testing::ScratchDir dir_;
  ZelData data_;
};

// Id 1003 stands after 1005 because it has no usage record: rows with usage come first, then idle
// rows whose limits differ from container 0. Id 1001 is in both sources and is listed once, from
// its usage.
TEST_F(InfoFileTest, ActiveLinesThenIdleLinesWith23Columns) {
  data_.ZEL_VERSION = 8;
  data_.procs = 4;
  // The fractions show truncation toward zero: 55.9 becomes 55 and -3.7 becomes -3. An io_usage of
  // 1536.9 is divided by 1024, giving 1.5, and is written as 1. The faults 7 and 8 differ so that
  // a swap of the last two columns would show.
  ZelUsage busy = defaults();
  busy.mep = 3;
  busy.cpu_usage = 55.9;
  busy.memphy = -3.7;
  busy.io_usage = 1536.9;
  busy.iops_fault = 7;
  busy.io_fault = 8;
  testing::set_usages(data_, {{1005, busy}, {0, defaults()}, {1001, busy}});
  ProcZelEntry custom = default_row(1003);
  custom.nproc_limit = 50;
  data_.stats = {{0, default_row(0)}, {1001, default_row(1001)}, {1002, default_row(1002)}, {1003, custom}};

  FileSaver saver(target());
  LogCapture cap;
  ASSERT_TRUE(saver.execute(data_).ok());
  const std::string text = *read_file(target());
  EXPECT_EQ(text.back(), '\n');
  auto rows = lines();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) EXPECT_EQ(row.size(), 23u);
  EXPECT_EQ(rows[0][0], "0");
  EXPECT_EQ(rows[1][0], "1001");
  EXPECT_EQ(rows[2][0], "1005");
  EXPECT_EQ(rows[3][0], "1003");  // 1002 has the default limits
  EXPECT_EQ(split(text, '\n')[1], "1001,3,20,55,100,0,1024,0,0,262144,-3,0,100,0,0,0,1,1024,1024,0,0,7,8");
  EXPECT_EQ(split(text, '\n')[3], "1003,0,20,0,100,0,1024,0,0,262144,0,0,50,0,0,0,0,1024,1024,0,0,0,0");
  auto wrote = cap.find("FileSaver: wrote " + target().string());
  ASSERT_TRUE(wrote);
  EXPECT_EQ(LogCapture::field(*wrote, "entries"), "4");

  // The next tick's shorter file, written from the same saver's buffer,
  // holds nothing of this one.
  testing::set_usages(data_, {{0, defaults()}});
  data_.stats = {{0, default_row(0)}};
  ASSERT_TRUE(saver.execute(data_).ok());
  // Container 0 is active and also in the stats, so the file shrinks to the first line of the
  // earlier text. split() took the newline off, hence the one added back.
  EXPECT_EQ(*read_file(target()), split(text, '\n')[0] + "\n");
}

TEST_F(InfoFileTest, ManyLinesComeInIdOrderWithEachLinesOwnLimits) {
  // Enough containers to be ordered by digits, with ids across the whole
  // range, and neighbours whose limits switch between long and short texts.
  data_.ZEL_VERSION = 8;
  data_.procs = 4;
  // The values run from one digit (0 and 7) to twenty (the largest uint64_t), so bytes left behind
  // by a longer neighbour would show up in a shorter line.
  const uint64_t packages[][2] = {{std::numeric_limits<uint64_t>::max(), 7}, {7, 0}, {0, 1048576},
                                  {1048576, std::numeric_limits<uint64_t>::max()}};
  // Fixed ids on both sides of 2^11 and 2^22, plus 2^31 and the largest 32-bit value. The random
  // ones that follow are shifted right by 0 to 31 bits, which mixes small and large ids, and the
  // constant seed repeats the same set on every run.
  std::vector<uint32_t> ids = {1, 2047, 2048, 4194303, 4194304, 2147483648U, 4294967295U};
  std::mt19937 rng(3);
  while (ids.size() < 1200) ids.push_back(rng() >> (rng() % 32));
  ZelUsageMap usages = {{0, defaults()}};
  std::map<uint32_t, ZelUsage> active = {{0, defaults()}};
  std::map<uint32_t, ProcZelEntry> idle;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint32_t id = ids[i];
    // data_.stats doubles as the set of ids already handled, so the first occurrence of a
    // duplicate decides its kind. Id 0 is skipped because the defaults are entered separately.
    if (id == 0 || data_.stats.count(id) != 0) continue;
    ProcZelEntry row = default_row(id);
    // Two of three indexes become active rows. Multiples of 6 become idle rows with a custom
    // memory limit, 7 or 1048576 instead of 1024. The odd multiples of 3 keep the default row and
    // must not appear in the file.
    if (i % 3 != 0) {
      ZelUsage u = defaults();
      u.lmem = packages[i % 4][0];
      u.lnproc = packages[i % 4][1];
      u.liops = packages[(i + 1) % 4][0];
      u.mep = i;
      usages.emplace(id, u);
      active.emplace(id, u);
    } else if (i % 2 == 0) {
      row.mem_limit = packages[i % 4][1];  // custom limits: listed when idle
      idle.emplace(id, row);
    }
    data_.stats.emplace(id, row);
  }
  testing::set_usages(data_, std::move(usages));
  data_.stats.emplace(0, default_row(0));

  // std::map walks its keys in ascending order, so this is the active block by id followed by the
  // idle block by id. The lines come from info_line itself, which makes this a check of order,
  // selection and buffer handling, not of the column format.
  std::string expected;
  for (const auto& [id, u] : active) expected += info_line(id, u);
  for (const auto& [id, row] : idle) expected += info_line(id, idle_usage(row, 8, 4));
  // Duplicates drop out above, so these bounds make sure enough rows of both kinds remain for the
  // comparison to mean something.
  ASSERT_GT(active.size(), 500u);
  ASSERT_GT(idle.size(), 100u);
  FileSaver saver(target());
  ASSERT_TRUE(saver.execute(data_).ok());
  EXPECT_EQ(*read_file(target()), expected);
}

TEST_F(InfoFileTest, CustomLimitsDependOnTheListVersion) {
  struct Case {
    uint32_t version;
    uint32_t procs;
    ProcZelEntry row;
    ZelUsage defaults;
    bool listed;
  };
  // An iops limit of 5 against the default 1024 counts as custom for versions 7 and 8 but is
  // ignored for version 6.
  ProcZelEntry iops_only = default_row(1002);
  iops_only.iops_limit = 5;
  ProcZelEntry cpu25 = default_row(1002);
  cpu25.cpu_limit = 25;
  // Below version 8 the row's cpu limit is multiplied by 100 and by the processor count before it
  // is compared, so matching defaults need 10000. At version 8 the 25 is compared with 100 as it
  // stands.
  ZelUsage d10000 = defaults();
  d10000.lcpu = 10000;
  const Case cases[] = {
      {8, 1, default_row(1002), defaults(), false},
      {8, 1, iops_only, defaults(), true},
      {7, 1, default_row(1002), d10000, false},  // 100 x 100 x 1 below version 8
      {7, 1, iops_only, d10000, true},
      {6, 1, iops_only, d10000, false},
      {6, 4, cpu25, d10000, false},       // 25 x 100 x 4 = 10000, same as the defaults
      {6, 4, cpu25, defaults(), true},
      {8, 4, cpu25, defaults(), true},
  };
  for (const Case& c : cases) {
    ZelUsage idle = idle_usage(c.row, c.version, c.procs);
    EXPECT_EQ(has_custom_limits(idle, c.defaults, c.version), c.listed) << "version " << c.version;
  }
  ZelUsage idle = idle_usage(cpu25, 6, 4);
  EXPECT_EQ(split(info_line(1002, idle), ',')[4], "10000");
}

// Usage figures are clamped to the signed 64-bit range, so 1e300 becomes 2^63-1 and -1e300 becomes
// -2^63. Limits are printed unsigned, which lets lmem show the full 2^64-1.
TEST(InfoLine, ConversionsTruncateSaturateAndZeroNaN) {
  ZelUsage u;
  u.cpu_usage = std::numeric_limits<double>::quiet_NaN();
  u.mem_usage = 1e300;
  u.nproc = -1e300;
  u.io_usage = 1536.9;
  u.io = 1048576;
  u.iops = 2.99;
  u.lmem = std::numeric_limits<uint64_t>::max();
  // The newline is cut off first, otherwise it would stay attached to the last column.
  auto cols = split(info_line(7, u).substr(0, info_line(7, u).size() - 1), ',');
  ASSERT_EQ(cols.size(), 23u);
  EXPECT_EQ(cols[3], "0");
  EXPECT_EQ(cols[5], "9223372036854775807");
  EXPECT_EQ(cols[6], "18446744073709551615");
  EXPECT_EQ(cols[13], "-9223372036854775808");
  EXPECT_EQ(cols[15], "0");
  EXPECT_EQ(cols[16], "1");
  EXPECT_EQ(cols[17], "1024");
  EXPECT_EQ(cols[19], "2");
}

TEST(InfoLine, NumbersAroundOneDigitKeepTheirDecimalForm) {
  // Counters (column 1) and truncated usages (column 13) on both sides of
  // a single digit, negative ones included.
  struct Case {
    uint64_t counter;
    double usage;
    const char* counter_text;
    const char* usage_text;
  };
  // -0.5 must come out as "0" without a sign, while -1.0 and -9.9 keep theirs as "-1" and "-9".
  const Case cases[] = {{0, 0.0, "0", "0"},          {9, 9.99, "9", "9"},      {10, 10.0, "10", "10"},
                        {99, -0.5, "99", "0"},       {100, -1.0, "100", "-1"}, {12345, -9.9, "12345", "-9"},
                        {1000000007, -10.0, "1000000007", "-10"}};
  for (const Case& c : cases) {
    ZelUsage u;
    u.mep = c.counter;
    u.nproc = c.usage;
    // The counter serves as the id too, so columns 0 and 1 must read the same.
    const std::string line = info_line(c.counter, u);
    auto cols = split(line.substr(0, line.size() - 1), ',');
    ASSERT_EQ(cols.size(), 23u);
    EXPECT_EQ(cols[0], c.counter_text);
    EXPECT_EQ(cols[1], c.counter_text);
    EXPECT_EQ(cols[13], c.usage_text) << c.usage;
  }
}

TEST_F(InfoFileTest, WithoutDefaultsOnlyActiveLinesAndAWarning) {
  testing::set_usages(data_, {{1001, defaults()}});
  ProcZelEntry custom = default_row(1002);
  // This limit differs from the default 20 and would get the row listed if container 0 had a usage
  // record to compare with.
  custom.mep_limit = 1;
  data_.stats = {{1002, custom}};
  FileSaver saver(target());
  // A new capture for every tick shows that the warning is repeated, not given once per saver.
  for (int tick = 0; tick < 2; ++tick) {
    LogCapture cap;
    ASSERT_TRUE(saver.execute(data_).ok());
    auto warn = cap.find("FileSaver: no defaults (ZEL 0) in usages, cannot compare custom limits for inactive ZELs");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, LogLevel::Warn);
  }
  auto rows = lines();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1001");
}

TEST_F(InfoFileTest, EmptyTickLeavesTheFileUntouched) {
  testing::write_file(target(), "previous\n");
  FileSaver saver(target());
  LogCapture cap;
  ASSERT_TRUE(saver.execute(data_).ok());
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(*read_file(target()), "previous\n");

  FileSaver unwritable(dir_ / "absent" / "info");
  // A tick without usages writes nothing and succeeds, so one record is needed before the absent
  // parent directory can cause an error.
  testing::set_usages(data_, {{0, defaults()}});
  auto failed = unwritable.execute(data_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace tessorim
