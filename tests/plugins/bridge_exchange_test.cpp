// The exchange form of the cycle record: writing, reading back, the
// reply rules and the filter of plugin-added container members.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "plugins/bridge/exchange.hpp"
#include "core/json/json_writer.hpp"
#include "core/records_json.hpp"
#include "testing/exchange/reference_reader.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

// A realistic record: `n` containers with readings, usage, aggregates,
// faults on every seventh, users and vexator figures.
ZelData realistic(uint32_t n) {
  ZelData d;
  d.ZEL_VERSION = 8;
  d.procs = 16;
  d.totalHz = 16ull * 2'400'000'000ull;
  d.timestamp = 1'700'000'005;
  d.old_timestamp = -5;
  d.first_tick = true;
  ZelUsageMap usages;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id = 500 + i * 3;
    ProcZelEntry e;
    e.id = id;
    e.reseller_id = i % 4;
    e.cpu_usage = 1'000'000ull * i;
    e.cpu_limit = 100;
    e.mem_limit = 1ull << 40;
    e.nproc = i % 17;
    e.iops_fault = i;
    d.stats[id] = e;
    // 1'000'000 * i is never below i, so the unsigned counter does not wrap. The two readings
    // differ for each container but the first, where i is 0, so swapped maps would show in a
    // comparison.
    e.cpu_usage -= i;
    d.old_stats[id] = e;
    ZelUsage u;
    u.zel_version = 8;
    u.time = 5.000123;
    u.cpu_usage = 12.5 * i;
    // Above 2^53 doubles are 2 apart, so an odd i is already rounded here; what is tested is that
    // printing and reading lose nothing more.
    u.mem_usage = 1e16 + i;
    u.iops = 0.1;
    u.has_changed_limits = i % 2;
    u.lcpu = 100;
    usages[id] = u;
    AggregatedZelUsage a;
    a.id = id;
    a.count = 12;
    a.cpu = 1.0 / 3.0;
    a.cpu_limit = -1;
    a.created = 1'700'000'000;
    a.nproc = 3;
    d.zel_usage[id] = a;
    // i = 0 passes this test and the next, so even a record of 3 containers has one fault and one
    // dbvex_data_for_qm entry, both for id 500. MemberValueRules counts on the latter.
    if (i % 7 == 0) d.faults[id] = FaultInfo{id, true, false, true, false, false, true};
    if (i % 5 == 0) d.dbvex_data_for_qm[id] = DbVexQmEntry{100, 200, 0.25, 7};
  }
  d.zel_usages_5s = std::make_shared<const ZelUsageMap>(std::move(usages));
  d.users = {{1001, "alice", "srv-1"}, {1000, "b\"ob\n", "srv-1"}, {0, "", ""}};
  d.dbvex_data = {{"alice", 1.5, 2.0, 0.0}, {"carol", 1e-7, 3.0, 4.25}};
  return d;
}

// Compares the usage snapshot by content, not by pointer, so both records must hold one. A member
// added to the exchange form needs a line here, or its loss goes unseen by the tests that call
// this.
void expect_exchanged_equal(const ZelData& a, const ZelData& b) {
  EXPECT_EQ(a.ZEL_VERSION, b.ZEL_VERSION);
  EXPECT_EQ(a.procs, b.procs);
  EXPECT_EQ(a.totalHz, b.totalHz);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.old_timestamp, b.old_timestamp);
  EXPECT_EQ(a.first_tick, b.first_tick);
  EXPECT_EQ(a.stats, b.stats);
  EXPECT_EQ(a.old_stats, b.old_stats);
  EXPECT_EQ(*a.zel_usages_5s, *b.zel_usages_5s);
  EXPECT_EQ(a.zel_usage, b.zel_usage);
  EXPECT_EQ(a.faults, b.faults);
  EXPECT_EQ(a.users, b.users);
  EXPECT_EQ(a.dbvex_data, b.dbvex_data);
  EXPECT_EQ(a.dbvex_data_for_qm, b.dbvex_data_for_qm);
}

TEST(Exchange, RoundTripsARealisticRecordThroughValueAndText) {
  ZelData original = realistic(300);
  nlohmann::json doc = zel_data_to_json(original);
  std::string text = zel_data_to_json_text(original);
  // Text written from the record and text dumped from the json value must be the same bytes.
  // Members come in byte order, which puts the upper-case ZEL_VERSION first.
  EXPECT_EQ(text, json_dump(doc));
  EXPECT_EQ(text.rfind("{\"ZEL_VERSION\":8,\"dbvex_data\":[", 0), 0u);

  ZelData via_value;
  auto report = zel_data_update_from_json(via_value, nlohmann::json::parse(text));
  EXPECT_TRUE(report.applied);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(report.refused.empty()) << report.refused.front();
  expect_exchanged_equal(original, via_value);

  ZelData via_text;
  auto fast = zel_data_update_from_json_text(via_text, text);
  ASSERT_TRUE(fast.ok()) << fast.error();
  EXPECT_TRUE(fast->refused.empty());
  expect_exchanged_equal(original, via_text);
}

TEST(Exchange, WritesTheSameTextInPiecesAndStopsWhenTold) {
  const ZelData original = realistic(300);
  const std::string whole = zel_data_to_json_text(original);
  // The sizes run from a single byte to more than the whole text, where everything stays in `out`
  // and the callback is not called.
  for (size_t piece : {size_t{1}, size_t{100}, size_t{4096}, whole.size() + 1}) {
    std::string sent;
    size_t spills = 0;
    std::string out = "head:";
    // The callback gets `out` itself: it moves the gathered text to `sent` and clears the buffer.
    // Returning true lets the writing go on.
    const bool done = write_zel_data_json_text(out, original, piece, [&](std::string& text) {
      EXPECT_GE(text.size(), piece);
      sent += text;
      text.clear();
      ++spills;
      return true;
    });
    EXPECT_TRUE(done);
    // What is gathered after the last spill stays in `out` for the caller to send, so the full
    // text is sent + out. Text put in `out` beforehand comes first.
    EXPECT_EQ(sent + out, "head:" + whole) << piece;
    if (piece > whole.size()) {
      EXPECT_EQ(spills, 0u);
    }
  }
  ZelData empty;
  std::string out;
  // A refusing callback would make the result false, so an empty record is written without a call
  // to it, even at piece size 1.
  EXPECT_TRUE(write_zel_data_json_text(out, empty, 1, [](std::string&) { return false; }));
  EXPECT_EQ(out, zel_data_to_json_text(empty));

  // A refused piece ends the writing there.
  size_t calls = 0;
  out.clear();
  EXPECT_FALSE(write_zel_data_json_text(out, original, 1000, [&](std::string&) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1u);
  // The callback did not clear `out`, so it holds what was written up to the refusal; being
  // shorter than the whole shows that the writer stopped.
  EXPECT_LT(out.size(), whole.size());
}

TEST(Exchange, WritesEmptyMapsAndLeavesOutEmptyVexatorMap) {
  ZelData empty;
  nlohmann::json doc = zel_data_to_json(empty);
  EXPECT_EQ(json_dump(doc),
            "{\"ZEL_VERSION\":0,\"dbvex_data\":[],\"faults\":{},\"first_tick\":false,\"old_stats\":{},"
            "\"old_timestamp\":0,\"procs\":0,\"stats\":{},\"timestamp\":0,\"totalHz\":0,\"users\":[],"
            "\"zel_usage\":{},\"zel_usages_5s\":{}}");
  EXPECT_EQ(zel_data_to_json_text(empty), json_dump(doc));
  // The maps start filled: stats is emptied by the {} in the document, dbvex_data_for_qm by having
  // no member there at all.
  ZelData d = realistic(3);
  zel_data_update_from_json(d, doc);
  EXPECT_TRUE(d.stats.empty());
  EXPECT_TRUE(d.dbvex_data_for_qm.empty());

  ZelData keyed;
  keyed.faults[9] = FaultInfo{9, true, true, true, true, true, true};
  keyed.faults[10] = FaultInfo{10};
  std::string text = zel_data_to_json_text(keyed);
  // Keys are ordered as text, not as numbers: the character 1 sorts before 9, so 10 comes first.
  EXPECT_LT(text.find("\"10\":"), text.find("\"9\":"));
}

TEST(Exchange, EmptyDocumentResetsAndNonObjectsChangeNothing) {
  ZelData d = realistic(4);
  // A second holder of the snapshot. The reset must put another map in the record instead of
  // emptying the shared one, which the size of 4 checked below proves.
  auto old_usage = d.zel_usages_5s;
  auto report = zel_data_update_from_json(d, nlohmann::json::object());
  EXPECT_TRUE(report.applied);
  EXPECT_EQ(d.ZEL_VERSION, 0u);
  EXPECT_EQ(d.procs, 0u);
  EXPECT_EQ(d.totalHz, 0u);
  EXPECT_EQ(d.timestamp, 0);
  EXPECT_EQ(d.old_timestamp, 0);
  EXPECT_FALSE(d.first_tick);
  EXPECT_TRUE(d.stats.empty() && d.old_stats.empty() && d.zel_usage.empty() && d.faults.empty());
  EXPECT_TRUE(d.users.empty() && d.dbvex_data.empty() && d.dbvex_data_for_qm.empty());
  EXPECT_TRUE(d.zel_usages_5s->empty());
  // Another holder of the shared snapshot keeps what it had.
  EXPECT_EQ(old_usage->size(), 4u);

  for (nlohmann::json doc : {nlohmann::json(nullptr), nlohmann::json::array(), nlohmann::json("x")}) {
    ZelData e = realistic(4);
    EXPECT_FALSE(zel_data_update_from_json(e, doc).applied);
    expect_exchanged_equal(e, realistic(4));
  }
  ZelData t = realistic(2);
  // The text ends in the middle of a member; procs staying 16 shows that a failed parse leaves it
  // alone.
  EXPECT_FALSE(zel_data_update_from_json_text(t, "{\"procs\": ").ok());
  EXPECT_EQ(t.procs, 16u);
}

// Reading a document of all members but one replaced by `value`.
struct MemberCase {
  const char* member;
  nlohmann::json value;
  bool usable;
};

TEST(Exchange, MemberValueRules) {
  nlohmann::json bad_key_stats = zel_data_to_json(realistic(3))["stats"];
  // Adds a valid entry under the key to test, so only the key can decide the outcome. One bad key
  // refuses the whole map, not just its entry.
  auto with_key = [&](const char* key) {
    nlohmann::json s = bad_key_stats;
    s[key] = s.begin().value();
    return s;
  };
  nlohmann::json short_agg = zel_data_to_json(realistic(3))["zel_usage"];
  short_agg.begin().value().erase("iops");
  nlohmann::json extra_stats = zel_data_to_json(realistic(3))["stats"];
  extra_stats.begin().value()["note"] = {{"x", 1}};

  const MemberCase cases[] = {
      {"ZEL_VERSION", 4294967295u, true},
      // A version that does not fit 32 bits is refused, not cut to 5.
      {"ZEL_VERSION", (1ull << 32) + 5, false},
      {"procs", -1, false},
      {"procs", 2.0, false},
      {"procs", "2", false},
      {"procs", (1ull << 32), false},
      {"totalHz", 18446744073709551615ull, true},
      {"totalHz", -1, false},
      {"timestamp", -5, true},
      {"timestamp", 9223372036854775808ull, false},
      {"old_timestamp", nullptr, false},
      {"first_tick", 1, false},
      {"first_tick", true, true},
      {"stats", with_key("007"), false},
      {"stats", with_key("-1"), false},
      {"stats", with_key("1.0"), false},
      {"stats", with_key("4294967296"), false},
      {"stats", with_key("4294967295"), true},
      {"stats", extra_stats, true},
      {"zel_usage", short_agg, false},
      {"users", nlohmann::json::object(), false},
      {"users", nlohmann::json::array({{7, "u", "s"}}), true},
      {"dbvex_data", nlohmann::json::array({{{"username", "x"}, {"cpu", 1}, {"read", nullptr}, {"write", 0}}}), false},
      {"faults", nlohmann::json::array(), false},
  };
  for (const MemberCase& c : cases) {
    ZelData before = realistic(3);
    nlohmann::json doc = zel_data_to_json(before);
    doc[c.member] = c.value;
    ZelData d = realistic(3);
    d.users.clear();  // so that a usable "users" shows as a change
    d.users.push_back({1, "x", "y"});
    ZelData reference = d;
    auto report = zel_data_update_from_json(d, doc);
    bool refused = !report.refused.empty();
    EXPECT_EQ(refused, !c.usable) << c.member << " = " << c.value.dump();
    if (refused) {
      EXPECT_EQ(report.refused[0].rfind(std::string(c.member) + ": ", 0), 0u) << report.refused[0];
      // The refused member keeps the field as it was.
      ZelData only = reference;
      nlohmann::json one = {{c.member, c.value}};
      // `one` holds nothing but the refused member, so a field with its old value was kept by the
      // refusal and not written again from the document. An absent procs would give 0; a refused
      // one leaves 16.
      zel_data_update_from_json(only, one);
      std::string m = c.member;
      // A member added to the table with an unusable value needs a branch here, or only its
      // refusal is checked and not that its field was kept.
      if (m == "ZEL_VERSION") {
        EXPECT_EQ(only.ZEL_VERSION, 8u);
      }
      if (m == "procs") {
        EXPECT_EQ(only.procs, 16u);
      }
      if (m == "totalHz") {
        EXPECT_EQ(only.totalHz, reference.totalHz);
      }
      if (m == "timestamp") {
        EXPECT_EQ(only.timestamp, reference.timestamp);
      }
      if (m == "old_timestamp") {
        EXPECT_EQ(only.old_timestamp, -5);
      }
      if (m == "first_tick") {
        EXPECT_TRUE(only.first_tick);
      }
      if (m == "stats") {
        EXPECT_EQ(only.stats, reference.stats);
      }
      if (m == "zel_usage") {
        EXPECT_EQ(only.zel_usage, reference.zel_usage);
      }
      if (m == "users") {
        EXPECT_EQ(only.users, reference.users);
      }
      if (m == "dbvex_data") {
        EXPECT_EQ(only.dbvex_data, reference.dbvex_data);
      }
      if (m == "faults") {
        EXPECT_EQ(only.faults, reference.faults);
      }
      EXPECT_TRUE(only.dbvex_data_for_qm.empty());  // absent members still reset
    }
  }
  // The loop checks whether a value was accepted, not what was stored. Here the figures are read
  // back at two edges: a negative time and the largest u32.
  ZelData ts;
  zel_data_update_from_json(ts, {{"timestamp", -5}, {"ZEL_VERSION", 4294967295u}});
  EXPECT_EQ(ts.timestamp, -5);
  EXPECT_EQ(ts.ZEL_VERSION, 4294967295u);
}

TEST(Exchange, OkReplyWithoutZelDataKeepsTheRecord) {
  testing::LogCapture cap;
  // A zel_data that is missing and one that is no object are treated alike.
  for (nlohmann::json reply : {nlohmann::json{{"status", "ok"}}, nlohmann::json{{"status", "ok"}, {"zel_data", 5}}}) {
    ZelData d = realistic(3);
    auto report = apply_reply_zel_data(d, reply, "ExamplePlugin");
    EXPECT_FALSE(report.applied);
    expect_exchanged_equal(d, realistic(3));
  }
  auto rec = cap.find("plugin reply has no zel_data object; cycle record left unchanged");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->level, LogLevel::Warn);
  EXPECT_EQ(testing::LogCapture::field(*rec, "plugin"), "\"ExamplePlugin\"");

  // Present members still replace their fields; absent ones reset.
  ZelData d = realistic(3);
  // stats has three entries before the call and none after it: zel_data replaces the whole
  // exchanged record and is not a patch.
  nlohmann::json reply = {{"status", "ok"}, {"zel_data", {{"procs", 4}}}};
  EXPECT_TRUE(apply_reply_zel_data(d, reply, "ExamplePlugin").applied);
  EXPECT_EQ(d.procs, 4u);
  EXPECT_TRUE(d.stats.empty());
}

TEST(Exchange, FilterKeepsOnlyPluginAddedMembers) {
  EXPECT_EQ(usage_field_names().size(), 18u);
  nlohmann::json stats = nlohmann::json::parse(R"({"5": {"cpu_usage": 1, "note": "x"}, "6": {"id": 6}, "7": 3})");
  // Entry 5 loses cpu_usage, a known field, and keeps note. Entry 6 has nothing left and goes
  // whole, and entry 7 is a number, so it is dropped.
  EXPECT_EQ(filter_usage_fields(&stats), nlohmann::json::parse(R"({"5": {"note": "x"}})"));
  // A null pointer and a value that is no object both give an empty object.
  EXPECT_EQ(filter_usage_fields(nullptr), nlohmann::json::object());
  nlohmann::json not_object = nlohmann::json::array({1});
  EXPECT_EQ(filter_usage_fields(&not_object), nlohmann::json::object());
}

}  // namespace
}  // namespace tessorim
