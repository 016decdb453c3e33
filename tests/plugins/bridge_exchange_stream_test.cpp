// The streamed read-back of the exchange document must behave exactly as
// the read-back of a parsed document: the same parse errors with the same
// positions, the same refusals in the same order, the same record.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/bridge/exchange.hpp"
#include "core/json/json_pull.hpp"
#include "core/json/json_reader.hpp"
#include "testing/exchange/reference_reader.hpp"

namespace tessorim {
namespace {

// Both readers start from this record, so the outcome shows what a read-back did: a refused member
// keeps the values set here, and an absent one falls back to its default.
ZelData small_record() {
  ZelData d;
  d.ZEL_VERSION = 8;
  d.procs = 4;
  d.totalHz = 9'600'000'000ull;
  d.timestamp = 1'700'000'005;
  d.old_timestamp = -3;
  d.first_tick = true;
  ZelUsageMap usages;
  for (uint32_t id : {7u, 10u}) {
    ProcZelEntry e;
    e.id = id;
    e.cpu_usage = 123456789ull * id;
    e.mem_limit = 1ull << 40;
    d.stats[id] = e;
    d.old_stats[id] = e;
    ZelUsage u;
    u.time = 5.25;
    u.cpu_usage = 0.1 * id;
    usages[id] = u;
    AggregatedZelUsage a;
    a.id = id;
    a.cpu_limit = -1;
    a.cpu = 1.0 / 3.0;
    d.zel_usage[id] = a;
    d.faults[id] = FaultInfo{id, true, false, false, true, false, false};
    d.dbvex_data_for_qm[id] = DbVexQmEntry{1, 2, 0.5, 3};
  }
  d.zel_usages_5s = std::make_shared<const ZelUsageMap>(std::move(usages));
  d.users = {{1001, "al\"ice", "srv"}, {5, "", "x"}};
  d.dbvex_data = {{"alice", 1.5, 2.0, 0.0}};
  return d;
}

// The outcome of one read-back as text: the error, or the report and
// the record that resulted.
std::string outcome(const Result<ExchangeReadReport, std::string>& r, const ZelData& d) {
  // After an error only the message is compared; the record is left out of the text.
  if (!r.ok()) return "error: " + r.error();
  std::string s = r->applied ? "applied\n" : "not applied\n";
  for (const std::string& refused : r->refused) s += "refused " + refused + "\n";
  return s + zel_data_to_json_text(d);
}

// Parses the whole text first, so a syntax error anywhere ends the read before the record is
// touched and no refusal is reported. Only a document that parsed reaches the member rules.
std::string via_tree(std::string_view text) {
  ZelData d = small_record();
  auto doc = JsonDoc::parse(text);
  if (!doc.ok()) return outcome(doc.error(), d);
  return outcome(zel_data_update_from_doc(d, doc.value(), doc->root()), d);
}

// Hands over the raw text in one step. To match via_tree, a late syntax error must win over
// refusals already met, as with procs -1 and a stray comma in users.
std::string via_stream(std::string_view text) {
  ZelData d = small_record();
  return outcome(zel_data_update_from_json_text(d, text), d);
}

// `text` with its first `what` replaced by `with`.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  // A missing `what` fails the test without stopping it. The text then goes back unchanged,
  // because replace at npos would throw.
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

TEST(ExchangeStream, AgreesWithTheParsedDocumentReader) {
  const std::string doc = zel_data_to_json_text(small_record());
  // The key alone also occurs in other maps. With the first member added, the match is the entry
  // in old_stats, which is written ahead of stats.
  const std::string stats_entry = "\"7\":{\"cpu_fault\":0";
  const std::vector<std::string> cases = {
      doc,
      "{}",
      "null",
      "[1, {\"a\": 2}]",
      "\"text\"",
      " {\"procs\": 3}\n ",
      // Scalars: out of range, wrong types, containers.
      "{\"ZEL_VERSION\": 4294967296, \"procs\": -1, \"totalHz\": 1.5, \"timestamp\": 9223372036854775808,"
      " \"old_timestamp\": -9223372036854775809, \"first_tick\": 1}",
      "{\"procs\": {\"a\": [1, 2]}, \"first_tick\": [true], \"timestamp\": \"5\", \"totalHz\": null}",
      "{\"procs\": 18446744073709551616, \"old_timestamp\": -9223372036854775808, \"first_tick\": false}",
      // Repeated members: the last one counts.
      "{\"procs\": \"x\", \"procs\": 2, \"users\": [], \"users\": 5}",
      "{\"stats\": {\"1\": 2}, \"stats\": {}}",
      // Map keys and map values.
      replaced(doc, "\"7\":", "\"007\":"),
      replaced(doc, "\"7\":", "\"-1\":"),
      replaced(doc, "\"7\":", "\"4294967296\":"),
      replaced(doc, "\"7\":", "\"\\u0037\":"),
      replaced(doc, "\"7\":", "\" 7\":"),
      "{\"faults\": [], \"zel_usage\": 3, \"old_stats\": {\"5\": null}}",
      // Records: missing, duplicate, unknown and escaped members.
      replaced(doc, stats_entry, "\"7\":{\"cpu_fault\":0,\"cpu_fault\":1"),
      replaced(doc, stats_entry, "\"7\":{\"note\":{\"deep\":[1,{\"x\":null}]},\"cpu_fault\":0"),
      replaced(doc, stats_entry, "\"7\":{\"cpu_f\\u0061ult\":0"),
      replaced(doc, stats_entry, "\"7\":{\"cpu_fault\":[0]"),
      replaced(doc, stats_entry, "\"7\":{\"cpu_fault\":0.5"),
      replaced(doc, stats_entry, "\"7\":{\"cpu_fault\":-0"),
      replaced(doc, "\"cpu_fault\":0,", ""),
      replaced(doc, "\"time\":5.25", "\"time\":null"),
      replaced(doc, "\"time\":5.25", "\"time\":5"),
      // Array forms: short, long, wrong element, and in lists.
      "{\"users\": [[1, \"a\", \"b\"], [2, \"c\"]]}",
      "{\"users\": [[1, \"a\", \"b\", 4, [5], {\"6\": 7}]]}",
      "{\"users\": [[1, \"a\", \"b\"], {\"uid\": 2, \"username\": \"c\", \"server_id\": 3}]}",
      "{\"faults\": {\"3\": [3, true, false, false, false, false, false]}, \"users\": [7]}",
      "{\"dbvex_data\": [{\"username\": \"x\", \"cpu\": 1, \"read\": 2, \"write\": 3e400}]}",
      "{\"dbvex_data\": [{\"username\": \"x\", \"cpu\": 1e-400, \"read\": 2, \"write\": 3}]}",
      // Positions across lines.
      "{\n  \"stats\": {\n    \"5\": {\"id\": 5}\n  },\n  \"users\": [\n    [1]\n  ]\n}",
      "{\n\"users\": [{\"uid\": 1, \"uid\"\n: 2}]}",
      // Text that is not JSON, after refusals and inside skipped values.
      "{\"procs\": -1, \"stats\": {\"x\": 1}, \"users\": [1, 2,]}",
      "{\"other\": {\"a\": [1, tru]}}",
      "{\"users\": [[1, \"a\", \"b\", 4, {\"x\" 1}]]}",
      "{\"procs\": 2} {}",
      "{\"procs\": 2",
      "{\"procs\": \"\\ud800\"}",
      "{\"stats\": {\"1\": {\"id\": 01}}}",
      std::string(200, '[') + std::string(200, ']'),
      "{\"x\": " + std::string(130, '[') + std::string(130, ']') + "}",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(via_stream(text), via_tree(text)) << text;
  }
}

TEST(ExchangeStream, AgreesOnEveryDamagedCopyOfADocument) {
  // Every byte of a small document replaced by, or cut before, each of a
  // few characters that move the parse to another rule.
  ZelData d;
  // Each byte of this document costs 14 damaged texts, each read twice. The backslash in the user
  // name is written as an escape, so the damage also lands inside one.
  d.procs = 2;
  d.stats[12] = ProcZelEntry{};
  d.stats[12].id = 12;
  d.users = {{1, "a\\b", "s"}};
  d.faults[3] = FaultInfo{3};
  const std::string doc = zel_data_to_json_text(d);
  size_t checked = 0;
  for (size_t i = 0; i < doc.size(); ++i) {
    for (const char* with : {"", "}", "]", ",", "\"", "1", "-", "x", " ", "[", "{", "\\", "\n"}) {
      // The empty string deletes byte i without putting anything in its place.
      std::string text = doc.substr(0, i) + with + doc.substr(i + 1);
      ASSERT_EQ(via_stream(text), via_tree(text)) << text;
      ++checked;
    }
    std::string cut = doc.substr(0, i);
    ASSERT_EQ(via_stream(cut), via_tree(cut)) << cut;
  }
  // Thirteen copies are counted per byte, so passing 1000 takes a document of at least 77 bytes
  // (13 x 77 = 1001); a nearly empty one cannot pass unnoticed.
  EXPECT_GT(checked, 1000u);
}

TEST(ExchangeStream, RefusalsAndErrorsNameTheirPositions) {
  struct Case {
    std::string text;
    std::string outcome;  // the first line of the outcome
  };
  // Columns count from 1. In the first text column 26 is the 4, the first element beyond the three
  // a user takes, while the length counts all five. In the second, column 15 is the closing quote
  // of the key; for the missing field it is the brace that ends the record.
  const Case cases[] = {
      {"{\"users\": [[1, \"a\", \"b\", 4, 5]]}",
       "refused users: invalid length 5, expected fewer elements in array at line 1 column 26"},
      {"{\"stats\": {\"01\": {}}}", "refused stats: invalid value: string \"01\", expected u32 at line 1 column 15"},
      {"{\"procs\": [1]}", "refused procs: invalid type: sequence, expected u32 at line 1 column 11"},
      {"{\n\"faults\": {\"1\": {\"uid\": 1}}}", "refused faults: missing field `cpu_fault` at line 2 column 26"},
      {"{\"procs\": 1,}", "error: trailing comma at line 1 column 13"},
  };
  for (const Case& c : cases) {
    std::string got = via_stream(c.text);
    // Drops the 8 characters of the applied line so that the first refusal leads. An error has no
    // such line and no line break, so substr keeps it whole.
    if (got.rfind("applied\n", 0) == 0) got.erase(0, 8);
    EXPECT_EQ(got.substr(0, got.find('\n')), c.outcome) << c.text;
  }
}

TEST(JsonPull, WalksValuesAndKeepsTheFirstFailure) {
  JsonPull p("{\"a\\n\": [1, -2, 2.5, \"x\\u00e9\"], \"b\": null}");
  JsonPull::Value v;
  ASSERT_TRUE(p.value(v));
  ASSERT_EQ(v.kind, JsonKind::Object);
  std::string_view key;
  size_t key_end = 0;
  // The first argument says that no comma is due before this member. A result of 1 means a member
  // was read, 2 that its key was the one asked for, 0 the end and -1 a failure.
  ASSERT_EQ(p.next_member(true, key, key_end), 1);
  EXPECT_EQ(key, "a\n");
  // This key holds an escape, so its decoded form differs from the input bytes; the plain key b
  // further down is reported as not owned.
  EXPECT_TRUE(p.key_owned());
  ASSERT_TRUE(p.value(v));
  ASSERT_EQ(v.kind, JsonKind::Array);
  ASSERT_EQ(p.next_element(true), 1);
  ASSERT_TRUE(p.value(v));
  EXPECT_EQ(v.magnitude, 1u);
  ASSERT_EQ(p.next_element(false), 1);
  ASSERT_TRUE(p.value(v));
  // The sign is held apart from the amount: -2 gives flag true and magnitude 2.
  EXPECT_TRUE(v.flag);
  EXPECT_EQ(v.magnitude, 2u);
  // Two of the four elements are read by now. This passes over the other two and the closing
  // bracket, so the next call is back in the object.
  ASSERT_TRUE(p.skip_rest(JsonKind::Array));
  ASSERT_EQ(p.next_member(false, "b", key, key_end), 2);
  EXPECT_FALSE(p.key_owned());
  ASSERT_TRUE(p.skip_value());
  EXPECT_EQ(p.next_member(false, key, key_end), 0);
  EXPECT_TRUE(p.finish());

  JsonPull bad("[1 2]");
  ASSERT_TRUE(bad.value(v));
  EXPECT_EQ(bad.next_element(true), 1);
  ASSERT_TRUE(bad.value(v));
  // A comma is required before the 2 at column 4. After this failure finish() fails too, and
  // error() still gives the first message.
  EXPECT_EQ(bad.next_element(false), -1);
  EXPECT_FALSE(bad.finish());
  EXPECT_EQ(bad.error(), "expected `,` or `]` at line 1 column 4");
}

}  // namespace
}  // namespace tessorim
