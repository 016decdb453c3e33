// The JSON forms of the usage and limit records, and the shared writer.
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/json/json_writer.hpp"
#include "core/records_json.hpp"
#include "core/texts/numbers.hpp"

namespace tessorim {
namespace {

// Turns usage and limit records into JSON and back, and compares the exact text, the values read
// and the wording of refusals. The record cases start from a filled or default record, pass it
// through to_json_value, often alter the resulting tree, and hand it to from_json_value or
// read_proc_zel_map. The sample record gives its counters consecutive numbers, so two swapped
// fields would show in a comparison. The writer cases call json_dump and append_json_double
// directly and hold them against fixed texts, format_float_json and nlohmann's own dump.
ProcZelEntry sample_entry(uint32_t id) {
  ProcZelEntry e;
  e.id = id;
  e.reseller_id = 7;
  e.parent_zep_id = 3;
  e.is_zep_aggregate = true;
  uint64_t v = 100;
  // The order of this list sets the numbers: cpu_usage gets 100, cpu_limit 101, cpu_max_limit 102
  // and cpu_fault 103, which the text comparison in the first test relies on. Moving an entry
  // changes that expected text.
  for (uint64_t* f : {&e.cpu_usage, &e.cpu_limit, &e.cpu_max_limit, &e.cpu_fault, &e.mep, &e.mep_limit, &e.mem_usage,
                      &e.mem_limit, &e.mem_fault, &e.mep_fault, &e.io_usage, &e.io_limit, &e.io_fault, &e.memphy,
                      &e.memphy_limit, &e.memphy_fault, &e.nproc, &e.nproc_limit, &e.nproc_fault, &e.iops,
                      &e.iops_limit, &e.iops_fault}) {
    *f = v++;
  }
  // Replaces the 121 the loop gave it with 18446744073709551615, a value that a signed 64-bit
  // integer or a double on the way would not carry exactly.
  e.iops_fault = std::numeric_limits<uint64_t>::max();
  return e;
}

TEST(RecordJson, ProcZelEntryWritesSortedMembersAndReadsBack) {
  ProcZelEntry e = sample_entry(42);
  nlohmann::json j = to_json_value(e);
  // Four leading fields and 22 counters make 26 members; a field added to the record changes this
  // number and the lengths in the array test.
  ASSERT_EQ(j.size(), 26u);
  std::string text = json_dump(j);
  EXPECT_EQ(text.rfind("{\"cpu_fault\":103,\"cpu_limit\":101,\"cpu_max_limit\":102,\"cpu_usage\":100,", 0), 0u) << text;
  EXPECT_NE(text.find("\"iops_fault\":18446744073709551615"), std::string::npos);
  EXPECT_NE(text.find("\"is_zep_aggregate\":true"), std::string::npos);
  // Members in ascending byte order of their names.
  std::string last;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Starting from an empty string, the strict comparison also demands that the first name is not
    // empty and that no name comes twice.
    EXPECT_LT(last, it.key());
    last = it.key();
  }
  auto back = from_json_value<ProcZelEntry>(j);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), e);
}

TEST(RecordJson, ArrayFormFollowsDeclarationOrderAndLength) {
  ProcZelEntry e = sample_entry(9);
  nlohmann::json arr = nlohmann::json::array();
  arr.push_back(e.id);
  arr.push_back(e.reseller_id);
  arr.push_back(e.parent_zep_id);
  arr.push_back(e.is_zep_aggregate);
  // The array form has no names, so position alone decides the field. This order must match the
  // record's declaration, not the sorted order of the object form: cpu_usage comes before
  // cpu_fault here.
  for (uint64_t v : {e.cpu_usage, e.cpu_limit, e.cpu_max_limit, e.cpu_fault, e.mep, e.mep_limit, e.mem_usage,
                     e.mem_limit, e.mem_fault, e.mep_fault, e.io_usage, e.io_limit, e.io_fault, e.memphy,
                     e.memphy_limit, e.memphy_fault, e.nproc, e.nproc_limit, e.nproc_fault, e.iops, e.iops_limit,
                     e.iops_fault}) {
    arr.push_back(v);
  }
  auto full = from_json_value<ProcZelEntry>(arr);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full.value(), e);

  nlohmann::json short_arr = arr;
  // One element fewer leaves 25, and the missing iops_fault is refused rather than left at a
  // default.
  short_arr.erase(short_arr.end() - 1);
  auto r25 = from_json_value<ProcZelEntry>(short_arr);
  ASSERT_FALSE(r25.ok());
  EXPECT_EQ(r25.error(), "invalid length 25, expected struct ProcZelEntry with 26 elements");

  nlohmann::json long_arr = arr;
  long_arr.push_back(1);
  auto r27 = from_json_value<ProcZelEntry>(long_arr);
  ASSERT_FALSE(r27.ok());
  EXPECT_EQ(r27.error().rfind("invalid length 27", 0), 0u) << r27.error();
}

// JSON has no form for NaN or infinity, so both become null. The reader does not turn null into a
// number again, which makes such a record writable but not readable, while the finite 3.0 beside
// them is written as usual.
TEST(RecordJson, NonFiniteFloatsWriteNullAndDoNotReadBack) {
  ZelUsage u;
  u.time = std::nan("");
  u.cpu_usage = std::numeric_limits<double>::infinity();
  u.mem_usage = 3.0;
  nlohmann::json j = to_json_value(u);
  std::string text = json_dump(j);
  EXPECT_NE(text.find("\"time\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"cpu_usage\":null"), std::string::npos);
  EXPECT_NE(text.find("\"mem_usage\":3.0"), std::string::npos);
  auto back = from_json_value<ZelUsage>(j);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error(), "invalid type: null, expected f64");
}

TEST(RecordJson, ObjectFormRules) {
  nlohmann::json j = to_json_value(sample_entry(1));
  // An unknown member is skipped whole, whatever it nests, so a record with more members than the
  // reader knows can still be read.
  j["extra"] = {{"nested", {1, 2, 3}}};
  EXPECT_TRUE(from_json_value<ProcZelEntry>(j).ok());

  nlohmann::json lacking = to_json_value(sample_entry(1));
  // Two members are gone, yet the error names just `id`: the reader reports a single missing
  // field, not a list.
  lacking.erase("id");
  lacking.erase("iops");
  EXPECT_EQ(from_json_value<ProcZelEntry>(lacking).error(), "missing field `id`");

  EXPECT_EQ(from_json_value<ProcZelEntry>(nlohmann::json("x")).error(),
            "invalid type: string \"x\", expected struct ProcZelEntry");
  EXPECT_EQ(from_json_value<FaultInfo>(nlohmann::json(5)).error(), "invalid type: integer `5`, expected struct FaultInfo");
}

// One field replaced by a value; ok says whether the record still reads.
struct FieldCase {
  const char* record;
  const char* key;
  nlohmann::json value;
  bool ok;
  // Holds the expected text in both outcomes: the refusal, or "ok:" followed by the field as it is
  // written back after reading.
  const char* error;
};

// Puts one value into the JSON of a default record, reads it and reports what happened as text. A
// refusal is returned on the success side of the Result too, since the error side is an int, so
// the caller tells the outcomes apart by the "ok:" prefix.
Result<std::string, int> read_with(const FieldCase& c) {
  auto check = [&](auto base) -> Result<std::string, int> {
    using R = decltype(base);
    nlohmann::json j = to_json_value(base);
    // The other members keep their valid defaults, so a refusal can only come from this one.
    j[c.key] = c.value;
    auto r = from_json_value<R>(j);
    if (!r.ok()) return r.error();
    // Writing the field again shows the type it was read into: the integer 5 given to the double
    // `time` comes back as "ok:5.0".
    return std::string("ok:") + json_dump(to_json_value(r.value())[c.key]);
  };
  std::string rec = c.record;
  if (rec == "ProcZelEntry") return check(ProcZelEntry{});
  if (rec == "ZelUsage") return check(ZelUsage{});
  if (rec == "AggregatedZelUsage") return check(AggregatedZelUsage{});
  if (rec == "UserMapping") return check(UserMapping{});
  if (rec == "DbVexQmEntry") return check(DbVexQmEntry{});
  // FaultInfo has no test of its own name, so a misspelled record name in the table would also end
  // up here.
  return check(FaultInfo{});
}

TEST(RecordJson, FieldValueRules) {
  // The numbers sit at the edges of the types: 4294967295 fits a u32 and 4294967296 does not; -1
  // is refused by a u64 but read by an i64. An integer is accepted for a double, yet 1.0 is not
  // accepted for an integer.
  const FieldCase cases[] = {
      {"ProcZelEntry", "id", 4294967295u, true, "ok:4294967295"},
      {"ProcZelEntry", "id", 4294967296ull, false, "invalid value: integer `4294967296`, expected u32"},
      {"ProcZelEntry", "cpu_usage", -1, false, "invalid value: integer `-1`, expected u64"},
      {"ProcZelEntry", "cpu_usage", 1.0, false, "invalid type: floating point `1.0`, expected u64"},
      {"ProcZelEntry", "is_zep_aggregate", 1, false, "invalid type: integer `1`, expected a boolean"},
      {"ProcZelEntry", "mep", nullptr, false, "invalid type: null, expected u64"},
      {"AggregatedZelUsage", "cpu_limit", -1, true, "ok:-1"},
      {"AggregatedZelUsage", "created", std::numeric_limits<int64_t>::min(), true, "ok:-9223372036854775808"},
      {"AggregatedZelUsage", "iops", 9223372036854775808ull, false,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"ZelUsage", "time", 5, true, "ok:5.0"},
      {"ZelUsage", "mep", 1.5, false, "invalid type: floating point `1.5`, expected u64"},
      {"ZelUsage", "zel_version", "8", false, "invalid type: string \"8\", expected u32"},
      {"UserMapping", "username", 5, false, "invalid type: integer `5`, expected a string"},
      {"UserMapping", "server_id", nlohmann::json::array(), false, "invalid type: sequence, expected a string"},
      {"DbVexQmEntry", "cpu_usage", 2, true, "ok:2.0"},
      {"FaultInfo", "ep_fault", nlohmann::json::object(), false, "invalid type: map, expected a boolean"},
  };
  for (const FieldCase& c : cases) {
    auto r = read_with(c);
    std::string got = r.ok() ? r.value() : std::string("?");
    EXPECT_EQ(got.rfind("ok:", 0) == 0, c.ok) << c.record << "." << c.key << ": " << got;
    EXPECT_EQ(got, c.error) << c.record << "." << c.key;
  }
}

TEST(RecordJson, MapEntriesAndProcZelMap) {
  EXPECT_EQ(map_entry_to_json(0, FaultInfo{}).first, "0");
  EXPECT_EQ(map_entry_to_json(4294967295u, DbVexQmEntry{}).first, "4294967295");

  nlohmann::json map = nlohmann::json::object();
  // These ids separate byte order from numeric order: as text, "10" comes before "100" and both
  // come before "9".
  for (uint32_t id : {9u, 10u, 100u}) {
    auto [key, value] = map_entry_to_json(id, sample_entry(id));
    map[key] = value;
  }
  std::string text = json_dump(map);
  // The quotes and the colon belong to the search text, so "10" cannot match inside "100" or in an
  // id's value.
  EXPECT_LT(text.find("\"10\":"), text.find("\"100\":"));
  EXPECT_LT(text.find("\"100\":"), text.find("\"9\":"));

  auto read = read_proc_zel_map(map);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ(read->at(10), sample_entry(10));

  EXPECT_TRUE(read_proc_zel_map(nlohmann::json::object())->empty());
  EXPECT_EQ(read_proc_zel_map(nlohmann::json::array()).error(), "invalid type: sequence, expected a map");
  for (const char* bad : {"abc", "007", "-1", "1.0", "4294967296", "", " 1", "1e2"}) {
    // The entry itself is valid, so the key must cause the refusal. Signs, leading zeros, spaces,
    // fractions, exponents and numbers above 4294967295 are all refused.
    nlohmann::json m = {{bad, to_json_value(sample_entry(1))}};
    EXPECT_FALSE(read_proc_zel_map(m).ok()) << bad;
  }
}

TEST(JsonWriter, FloatFormsMatchTheSharedFormatter) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{0.0, "0.0"},   {3.0, "3.0"},     {-2.5, "-2.5"},  {0.1, "0.1"},     {1e16, "1e16"},
                        {1e-6, "1e-6"}, {1.5e-5, "0.000015"}, {123456.789, "123456.789"}, {-0.0, "-0.0"}};
  for (const Case& c : cases) {
    std::string out;
    append_json_double(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  // The direct appender agrees with format_float_json on arbitrary values.
  std::mt19937_64 rng(7);
  // Powers from -8 to 18 cross both places where the form changes, near 1e-5 and at 1e16, so plain
  // and exponent forms are both compared.
  std::uniform_real_distribution<double> exp(-8, 18);
  for (int i = 0; i < 5000; ++i) {
    double v = std::pow(10.0, exp(rng)) * ((rng() & 1) ? 1 : -1);
    // Every third value is made whole to reach the forms ending in ".0"; a small one such as -0.3
    // becomes -0.0, which keeps its sign.
    if (i % 3 == 0) v = std::round(v);
    std::string out;
    append_json_double(out, v);
    ASSERT_EQ(out, format_float_json(v)) << v;
  }
  std::string nan_text;
  append_json_double(nan_text, std::nan(""));
  EXPECT_EQ(nan_text, "null");
}

TEST(JsonWriter, StringsAndDumpAgreeWithNlohmann) {
  nlohmann::json j = {{"b", "quote\" back\\ nl\n tab\t ctl\x01 utf8 \xc3\xa9"}, {"a", {1, -2, true, nullptr}}};
  EXPECT_EQ(json_dump(j), j.dump());
  // An ordered_json keeps insertion order, so "z" stays before "a"; json_dump must follow the
  // order of the object it gets and not sort by itself.
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = 2.0;
  EXPECT_EQ(json_dump(o), "{\"z\":1,\"a\":2.0}");
}

}  // namespace
}  // namespace tessorim
