// The normal-limits file: its reader's rules over a table of documents,
// and the file-backed source with its two log lines, read on every call.
#include "core/bursting/normal_limits.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/host_paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/simulated_root.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;
using testing::SimulatedRoot;

// A row either gives `want`, the exact map to be read, or leaves it empty and gives `error`, the
// exact refusal text. `error` defaults to empty, so accepted rows leave it out.
struct Case {
  const char* name;
  std::string text;
  std::optional<NormalLimitsMap> want;  // none: refused with `error`
  std::string error = {};
};

// Each text goes straight to the parser with no file involved, and the whole map or the whole
// error text is compared. Columns count from one: in {"1001": {"cpu": 100}} the missing `io` is
// reported at 21, the brace closing the inner object, since only there is it known that the field
// will not come.
TEST(NormalLimitsReader, ReadsDocumentsByTheFileRules) {
  // No two values here are equal, so a limit read into the wrong field shows. The same limits are
  // expected from the object form and from the eight-element array, whose order is cpu, io, ncpu,
  // mem, ep, pmem, nproc, iops.
  const ZelLimits full{.cpu = 200, .io = 2048, .ncpu = 2, .mem = 1048576, .ep = 40, .pmem = 262144,
                       .nproc = 100, .iops = 1024};
  // The lowest int64_t cannot be written as a plain negative literal in C++, because
  // 9223372036854775808 alone is one above the signed range. The reader must still take it with
  // its sign.
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // A key counts as an id when it is an unsigned 32-bit number, a leading plus allowed: "+8" and
  // "4294967295" are kept, while "4294967296", "-1", " 7" and "" are dropped without refusing the
  // file. An array of two gives cpu and io and leaves the other limits at their defaults. Values
  // must be written as integers, so 100.0 and 1e3 are refused although both are whole numbers.
  const Case cases[] = {
      {"required fields only", R"({"1001": {"cpu": 100, "io": 1024}})", NormalLimitsMap{{1001, {.cpu = 100, .io = 1024}}}},
      {"every field in any order",
       R"({"1002": {"iops": 1024, "nproc": 100, "pmem": 262144, "ep": 40, "mem": 1048576, "ncpu": 2, "io": 2048, "cpu": 200}})",
       NormalLimitsMap{{1002, full}}},
      {"missing io refuses the whole file", R"({"1001": {"cpu": 100}})", std::nullopt,
       "missing field `io` at line 1 column 21"},
      {"keys that are no id are dropped", R"({"abc": {"cpu": 1, "io": 1}, "1001": {"cpu": 100, "io": 1024}})",
       NormalLimitsMap{{1001, {.cpu = 100, .io = 1024}}}},
      {"a dropped key's value is still checked", R"({"abc": {"cpu": 1}, "1001": {"cpu": 100, "io": 1024}})",
       std::nullopt, "missing field `io` at line 1 column 18"},
      {"overflowing, signed, blank and empty keys are dropped",
       R"({"4294967296": [1, 1], "-1": [1, 1], " 7": [1, 1], "": [1, 1], "+8": [8, 8], "4294967295": [9, 9]})",
       NormalLimitsMap{{8, {.cpu = 8, .io = 8}}, {4294967295u, {.cpu = 9, .io = 9}}}},
      {"two array elements", R"({"1001": [100, 1024]})", NormalLimitsMap{{1001, {.cpu = 100, .io = 1024}}}},
      {"eight array elements", R"({"1002": [200, 2048, 2, 1048576, 40, 262144, 100, 1024]})",
       NormalLimitsMap{{1002, full}}},
      {"one array element", R"({"1001": [100]})", std::nullopt,
       "invalid length 1, expected struct ZelLimits with 8 elements at line 1 column 14"},
      {"nine array elements", R"({"1001": [1, 2, 3, 4, 5, 6, 7, 8, 9]})", std::nullopt,
       "invalid length 9, expected fewer elements in array at line 1 column 35"},
      {"a fraction", R"({"1001": {"cpu": 100.0, "io": 1024}})", std::nullopt,
       "invalid type: floating point `100.0`, expected i64 at line 1 column 22"},
      {"an exponent", R"({"1001": {"cpu": 1e3, "io": 1024}})", std::nullopt,
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 20"},
      {"a string", R"({"1001": {"cpu": "100", "io": 1024}})", std::nullopt,
       "invalid type: string \"100\", expected i64 at line 1 column 22"},
      {"null", R"({"1001": {"cpu": null, "io": 1024}})", std::nullopt,
       "invalid type: null, expected i64 at line 1 column 21"},
      {"above the signed range", R"({"1001": {"cpu": 9223372036854775808, "io": 1}})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {"negative values are read as they stand",
       R"({"1001": {"cpu": -1, "io": 1024}, "1002": {"cpu": 100, "io": 1024, "mem": -9223372036854775808}})",
       NormalLimitsMap{{1001, {.cpu = -1, .io = 1024}}, {1002, {.cpu = 100, .io = 1024, .mem = kMin}}}},
      {"a duplicate field", R"({"1001": {"cpu": 1, "io": 2, "cpu": 3}})", std::nullopt,
       "duplicate field `cpu` at line 1 column 34"},
      {"unknown members are skipped", R"({"1001": {"cpu": 1, "io": 2, "note": {"a": [1, {"b": null}]}}})",
       NormalLimitsMap{{1001, {.cpu = 1, .io = 2}}}},
      {"a repeated key starts afresh", R"({"7": {"cpu": 1, "io": 1, "ep": 5}, "7": {"cpu": 2, "io": 2}})",
       NormalLimitsMap{{7, {.cpu = 2, .io = 2}}}},
      {"an empty object", " {}\n", NormalLimitsMap{}},
      {"text after the object", "{} x", std::nullopt, "trailing characters at line 1 column 4"},
      {"not an object", "[]", std::nullopt, "invalid type: sequence, expected a map at line 1 column 1"},
      {"not JSON", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_zel_limits_map(c.text);
    if (c.want) {
      // A failed ASSERT leaves the whole test, not just this row, so value() is not asked of a
      // failed result and later rows do not run.
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// All three spellings parse to the id 7. Only the number of entries is checked, not which of the
// three values stays.
TEST(NormalLimitsReader, KeysNamingOneIdLeaveOneEntry) {
  auto got = parse_zel_limits_map(R"({"7": [1, 1], "+7": [2, 2], "007": [3, 3]})");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->count(7), 1u);
}

// One source goes through a missing file, two bad ones and a good one in turn, so the test also
// shows that a failure does not stick to the source.
TEST(NormalLimitsFile, LogsAMissingFileAndABadOneAndGivesNothing) {
  // Without the simulated root the paths would be those of the real host, so the file tests are
  // skipped in such a build.
  if (!paths::simulated_host_build()) GTEST_SKIP() << "default build: TESSORIM_ROOT is compiled out";
  SimulatedRoot root;
  NormalLimitsFile source;
  const std::string path = paths::host_path(paths::kNormalLimits).string();
  EXPECT_EQ(source.path().string(), path);
  {
    // The block ends this capture before the loop below starts its own, so each count of records
    // belongs to a single load.
    LogCapture cap;
    EXPECT_TRUE(source.load_normal_limits().empty());
    ASSERT_EQ(cap.records().size(), 1u);
    const LogRecord r = cap.records()[0];
    // A file that is not there yet is only a warning; a file that is there but cannot be used is
    // logged as an error further down.
    EXPECT_EQ(r.level, LogLevel::Warn);
    EXPECT_EQ(r.target, "tessorim_plugins::burster::common");
    EXPECT_EQ(r.message, "Normal limits not available yet (file " + path +
                             " missing): No such file or directory (os error 2)");
    // The plain reader returns the failure that the source turns into an empty map and a log line.
    // ENOENT is the code that goes with the missing-file text; the bad files below must give
    // another.
    auto raw = read_zel_limits_map(path);
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().code(), ENOENT);
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  // In the second text the byte 0xff sits in a key that would be dropped as no id, yet the file is
  // refused: the encoding must hold for all of the bytes, not only for the entries kept.
  const Bad bad[] = {
      {R"({"1001": {"cpu": 100}})", "Failed to get normal limits: missing field `io` at line 1 column 21"},
      {"{\"1001\": [1, 2], \"\xff\": [1, 2]}", "Failed to get normal limits: stream did not contain valid UTF-8"},
  };
  for (const Bad& b : bad) {
    root.write(paths::kNormalLimits, b.text);
    LogCapture cap;
    EXPECT_TRUE(source.load_normal_limits().empty());
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].level, LogLevel::Error);
    EXPECT_EQ(cap.records()[0].target, "tessorim_plugins::burster::common");
    EXPECT_EQ(cap.records()[0].message, b.message);
    EXPECT_NE(read_zel_limits_map(path).error().code(), ENOENT);
  }
  // Read afresh on every call: a good file is seen at once, silently.
  root.write(paths::kNormalLimits, R"({"1001": {"cpu": 100, "io": 1024, "ep": 20}})");
  LogCapture cap;
  EXPECT_EQ(source.load_normal_limits(), (NormalLimitsMap{{1001, {.cpu = 100, .io = 1024, .ep = 20}}}));
  EXPECT_TRUE(cap.records().empty());
}

// The file is read on every call and a parse is kept only for the very
// bytes it came from: a change that leaves size and times as they were is
// seen at once, and a failure never gives the map of an earlier read.
TEST(NormalLimitsFile, EveryCallSeesTheBytesOfThatMoment) {
  if (!paths::simulated_host_build()) GTEST_SKIP() << "default build: TESSORIM_ROOT is compiled out";
  SimulatedRoot root;
  NormalLimitsFile source;
  const std::string path = paths::host_path(paths::kNormalLimits).string();
  // The two texts differ in one digit, the cpu of 1002: 200 here and 300 in the next.
  const std::string a = R"({"1001": [100, 1024], "1002": [200, 2048]})";
  const std::string b = R"({"1001": [100, 1024], "1002": [300, 2048]})";
  // Equal sizes are the precondition of the whole test; with different ones a check of the size
  // alone could notice the change.
  ASSERT_EQ(a.size(), b.size());
  const NormalLimitsMap want_a{{1001, {.cpu = 100, .io = 1024}}, {1002, {.cpu = 200, .io = 2048}}};
  const NormalLimitsMap want_b{{1001, {.cpu = 100, .io = 1024}}, {1002, {.cpu = 300, .io = 2048}}};

  root.write(paths::kNormalLimits, a);
  EXPECT_EQ(source.load_normal_limits(), want_a);
  // The second call meets unchanged bytes and must give the same map as the first.
  EXPECT_EQ(source.load_normal_limits(), want_a);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // Same size, its modification time put back: only the bytes tell.
  root.write(paths::kNormalLimits, b);
  // utimensat takes the access time first and the modification time second, both to the
  // nanosecond, so the old values go back without rounding.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(source.load_normal_limits(), want_b);
  root.write(paths::kNormalLimits, a);
  EXPECT_EQ(source.load_normal_limits(), want_a);

  // A bad file and a missing one give nothing and are logged on every
  // call; the same good bytes as before are parsed again afterwards.
  const std::string bad = R"({"1001": [100]})";
  // The null pointer stands for the missing file. Its cast is needed because the braced list must
  // have one element type, and a bare nullptr has a type of its own.
  for (const std::string* text : {&bad, static_cast<const std::string*>(nullptr)}) {
    if (text != nullptr) {
      root.write(paths::kNormalLimits, *text);
    } else {
      // The file is there to be removed because the round before ended by writing the good text
      // again.
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    LogCapture cap;
    EXPECT_TRUE(source.load_normal_limits().empty());
    // The repeated call shows that a failure is neither remembered nor logged just once: two calls
    // must leave two records with the same text.
    EXPECT_TRUE(source.load_normal_limits().empty());
    ASSERT_EQ(cap.records().size(), 2u);
    EXPECT_EQ(cap.records()[0].level, text != nullptr ? LogLevel::Error : LogLevel::Warn);
    EXPECT_EQ(cap.records()[1].message, cap.records()[0].message);
    root.write(paths::kNormalLimits, a);
    // The good map comes from these bytes again, after a round in which the failing calls gave an
    // empty one.
    EXPECT_EQ(source.load_normal_limits(), want_a);
  }
}

// A file of many pieces is compared with the last parse as it is read: a
// change anywhere, a longer file and a shorter one are each parsed anew,
// and equal bytes after a change keep the new map.
TEST(NormalLimitsFile, ChangesAnywhereInALargeFileAreSeen) {
  if (!paths::simulated_host_build()) GTEST_SKIP() << "default build: TESSORIM_ROOT is compiled out";
  SimulatedRoot root;
  NormalLimitsFile source;
  // Builds the text and the map it must give side by side, so neither can drift from the other.
  // Ids start at 1, so a `changed_id` of 0 changes nothing.
  auto document = [](uint32_t count, uint32_t changed_id) {
    std::string text = "{";
    NormalLimitsMap map;
    for (uint32_t id = 1; id <= count; ++id) {
      // The changed cpu has one digit instead of three, so the text gets two bytes shorter and
      // everything after that entry moves as well.
      const int64_t cpu = id == changed_id ? 7 : 100;
      if (id > 1) text += ", ";
      text += "\"" + std::to_string(id) + "\": [" + std::to_string(cpu) + ", 1024]";
      map[id] = {.cpu = cpu, .io = 1024};
    }
    return std::make_pair(text + "}", map);
  };
  // About 400 KB: several pieces.
  const auto base = document(20000, 0);
  // Keeps the document long enough for several pieces; a text that fits in one would not test the
  // comparison across them.
  ASSERT_GT(base.first.size(), 300000u);
  struct Step {
    const char* what;
    std::pair<std::string, NormalLimitsMap> doc;
  };
  // The order matters, since all steps use one source and each text is compared with what the step
  // before left there. "same bytes again" therefore follows its own change, and the last step
  // returns to a text that is no longer the latest.
  const Step steps[] = {
      {"first read", base},
      {"unchanged", base},
      {"change in the first piece", document(20000, 3)},
      {"change near the end", document(20000, 19999)},
      {"same bytes again", document(20000, 19999)},
      {"longer", document(20001, 0)},
      {"shorter", document(19000, 0)},
      {"back to the first", base},
  };
  for (const Step& step : steps) {
    root.write(paths::kNormalLimits, step.doc.first);
    LogCapture cap;
    EXPECT_EQ(source.load_normal_limits(), step.doc.second) << step.what;
    EXPECT_TRUE(cap.records().empty()) << step.what;
  }
}

// Only new bytes are parsed: the same file read again is not, while a
// change of one byte (at the start, in the middle of a later piece, at
// the very end), a longer or shorter file, and the old bytes after a
// change each are, once. After a refused file the same good bytes are
// parsed again.
TEST(NormalLimitsFile, ParsesOnlyBytesItHasNotParsedLast) {
  if (!paths::simulated_host_build()) GTEST_SKIP() << "default build: TESSORIM_ROOT is compiled out";
  SimulatedRoot root;
  NormalLimitsFile source;
  std::string base = "{";
  for (uint32_t id = 1; id <= 20000; ++id) {
    if (id > 1) base += ", ";
    base += "\"" + std::to_string(id) + "\": [100, 1024]";
  }
  base += "}";
  ASSERT_GT(base.size(), 3 * 64 * 1024u);
  // Changes a copy, so `base` stays as the text that later steps go back to.
  auto with_byte = [&](size_t at, char c) {
    std::string t = base;
    t[at] = c;
    return t;
  };
  // Counted from the opening quote, "12345" with its quotes takes offsets 0 to 6, then come the
  // colon, the space and the bracket, so offset 10 is the 1 of 100.
  const size_t middle = base.find("\"12345\": [100") + 10;  // the first digit of its cpu
  ASSERT_EQ(base[middle], '1');
  // The third byte from the end is thus the 4 of the last 1024; making it a 5 gives 1025, still a
  // valid document of the same length.
  ASSERT_EQ(base.substr(base.size() - 3), "4]}");
  struct Step {
    const char* what;
    std::string text;
    bool parsed;
    size_t entries;
  };
  // Each `parsed` flag holds only in this order. The added space leaves valid JSON with the same
  // entries but is parsed, because bytes are compared and not meaning. "an entry shorter" cuts out
  // id 1, hence 19999. The refused text lacks its last brace: the attempt counts as a parse, gives
  // no entries, and leaves nothing to reuse for the good bytes after it.
  const Step steps[] = {
      {"first read", base, true, 20000},
      {"unchanged", base, false, 20000},
      {"unchanged again", base, false, 20000},
      {"one byte in the middle", with_byte(middle, '2'), true, 20000},
      {"the same changed bytes", with_byte(middle, '2'), false, 20000},
      {"back to the first", base, true, 20000},
      {"one byte near the end", with_byte(base.size() - 3, '5'), true, 20000},
      {"one byte longer", base + " ", true, 20000},
      {"one byte shorter", base, true, 20000},
      {"an entry shorter", "{" + base.substr(base.find("\"2\"")), true, 19999},
      {"refused", base.substr(0, base.size() - 1), true, 0},
      {"the good bytes after the refused", base, true, 20000},
      {"and once more", base, false, 20000},
  };
  for (const Step& step : steps) {
    // The file is written again even for the unchanged steps, so a fresh write of equal bytes must
    // not cause a parse.
    root.write(paths::kNormalLimits, step.text);
    // The counter runs on through all steps, so only its growth over this one load is compared.
    const uint64_t before = source.parses();
    LogCapture cap;
    EXPECT_EQ(source.load_normal_limits().size(), step.entries) << step.what;
    EXPECT_EQ(source.parses() - before, step.parsed ? 1u : 0u) << step.what;
  }
  // The last load reused a parse, so this looks into a kept map: cpu must be the 100 of `base`,
  // not the 200 that the changed middle digit gave earlier.
  EXPECT_EQ(source.load_normal_limits().at(12345), (ZelLimits{.cpu = 100, .io = 1024}));
}

}  // namespace
}  // namespace tessorim
