// The strict JSON reader and the control-panel helper's user replies.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/helper_replies.hpp"
#include "core/json/json_pull.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_record.hpp"
#include "core/json/json_record_pull.hpp"
#include "core/json/json_view.hpp"
#include "core/realtime_records.hpp"
#include "core/records.hpp"
#include "core/records_json.hpp"

namespace tessorim {
namespace {

// Parses JSON text strictly and reads records from it, checking values as well as the exact line
// and column of each listed refusal. Text goes through JsonDoc into a tree of nodes that DocView
// hands to the record readers, or through JsonPull, which feeds a record straight from the text;
// both ways must agree. Replies with users are built by changing this valid user. The last tests
// turn realtime entries into JSON and rebuild a table from the nodes of an older one.
constexpr const char* kAlice =
    R"({"uid": 1001, "username": "alice", "email": "a@example.com", "domain": "example.com",)"
    R"( "locale": "en", "reseller": "root", "display_name": "Alice"})";

// The text before `users` is 11 characters long, so a user starts at column 12. The columns
// expected in the refusal cases count on this, and a changed space here would shift them.
std::string reply_with_users(const std::string& users) { return "{\"users\": [" + users + "], \"unresolved\": []}"; }

TEST(StrictReader, ParsesValuesWithPositions) {
  auto doc = JsonDoc::parse(" {\"a\": [1, -2, 3.5, \"x\\u00e9\\n\", \"\", \"\\ud83d\\ude00 \xc3\xa9\\\"z\", true, null], \"b\": {}}\n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  const JsonNode& root = doc->root();
  ASSERT_EQ(root.kind, JsonKind::Object);
  // For an object `count` is the number of its members, and for the array below the number of its
  // elements; nested values are not included.
  EXPECT_EQ(root.count, 2u);
  const JsonNode* a = doc->first_child(root);
  EXPECT_EQ(doc->key(*a), "a");
  EXPECT_EQ(a->count, 8u);
  const JsonNode* one = doc->first_child(*a);
  const JsonNode* two = doc->next_sibling(*one);
  // An integer is kept as its absolute value with the sign apart: 1 has magnitude 1, and for -2
  // `flag` is set.
  EXPECT_EQ(one->magnitude, 1u);
  EXPECT_TRUE(two->flag);
  const JsonNode* str = doc->next_sibling(*doc->next_sibling(*two));
  EXPECT_EQ(doc->text(*str), "x\xc3\xa9\n");
  EXPECT_EQ(doc->text(*doc->next_sibling(*str)), "");
  EXPECT_EQ(doc->text(*doc->next_sibling(*doc->next_sibling(*str))), "\xf0\x9f\x98\x80 \xc3\xa9\"z");
  // Integers beyond 64 bits become floats, so integer fields refuse them.
  auto big = JsonDoc::parse("18446744073709551616");
  EXPECT_EQ(big->root().kind, JsonKind::Float);
  auto min = JsonDoc::parse("-9223372036854775808");
  // The lowest signed 64-bit value is still an integer; one below it no longer fits and becomes a
  // float.
  EXPECT_EQ(min->root().kind, JsonKind::Integer);
  EXPECT_EQ(JsonDoc::parse("-9223372036854775809")->root().kind, JsonKind::Float);
}

TEST(StrictReader, SyntaxErrorsNameLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and start again on each line; column 0 means nothing was read. The
  // position is that of the character that broke the rule: in "[1, 2,]" the bracket at column 7,
  // not the comma at 6.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\": 1,\n \"b\" 2}", "expected `:` at line 2 column 6"},
      {"[1, 2,]", "trailing comma at line 1 column 7"},
      {"{\"a\": tru}", "expected ident at line 1 column 10"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto r = JsonDoc::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The brackets are never closed, so without a depth limit below 200 the error would be about the
  // end of the text instead.
  std::string deep(200, '[');
  EXPECT_NE(JsonDoc::parse(deep).error().find("recursion limit exceeded"), std::string::npos);
}

TEST(UserLookupReply, ReadsBothFormsAndSkipsUnknownMembers) {
  auto empty = read_user_lookup_result("{\"users\": [], \"unresolved\": []}");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->users.empty());
  EXPECT_TRUE(empty->unresolved.empty());
  auto arrays = read_user_lookup_result("[[], []]\n");
  ASSERT_TRUE(arrays.ok()) << arrays.error();

  // Mixes the forms inside one reply: alice is an object and Bob an array, and the unresolved
  // entries differ in the same way. Unknown members are placed at the top and inside an entry,
  // since each level has to skip them.
  std::string text = "{\"extra\": {\"deep\": [1, {\"x\": null}]}, \"users\": [" + std::string(kAlice) +
                     ", [-1, \"bob\", \"\", \"\", \"\", \"\", \"Bob\"]], \"unresolved\": [{\"uid\": 5, \"reason\": "
                     "\"no such user\", \"extra\": 1}, [6, \"gone\"]]}\n";
  auto r = read_user_lookup_result(text);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->users.size(), 2u);
  EXPECT_EQ(r->users[0], (UserInfo{1001, "alice", "a@example.com", "example.com", "en", "root", "Alice"}));
  EXPECT_EQ(r->users[1].uid, -1);
  EXPECT_EQ(r->users[1].display_name, "Bob");
  ASSERT_EQ(r->unresolved.size(), 2u);
  EXPECT_EQ(r->unresolved[1], (UnresolvedUid{6, "gone"}));
  EXPECT_TRUE(parse_user_lookup_result(text).ok());
}

TEST(UserLookupReply, RefusesWithTheReadersTexts) {
  std::string alice = kAlice;
  // Cuts one member out of the user text with its comma, so the rest stays valid JSON. It looks
  // for the next comma after the key, which works because no value in this text contains one.
  auto without = [&](const std::string& key) {
    std::string s = alice;
    size_t at = s.find("\"" + key + "\"");
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) {
      size_t prev = s.rfind(',', at);
      // The last member has no comma after it, so the one before it goes instead; the length stops
      // one short of the end to keep the closing brace.
      s.erase(prev, s.size() - 1 - prev);
    } else {
      s.erase(at, comma + 2 - at);
    }
    return s;
  };
  std::string null_email = alice;
  // 15 is the length of the address with its two quotes; the replacement has to take both or the
  // text would no longer parse.
  null_email.replace(null_email.find("\"a@example.com\""), 15, "null");
  std::string float_uid = alice;
  float_uid.replace(float_uid.find("1001"), 4, "1.0");

  struct Case {
    std::string text;
    std::string error;
  };
  // A missing field or a short array is reported at the closing bracket, where the reader knows
  // nothing more follows. A surplus is reported where it begins: with eight elements, column 46 is
  // the opening quote of "g". A wrong number or null is placed at its last character, so 1.0
  // starting at column 20 gives 22.
  const Case cases[] = {
      {"{\"users\": []}", "missing field `unresolved` at line 1 column 13"},
      {"{\"users\": [], \"users\": [], \"unresolved\": []}", "duplicate field `users` at line 1 column 21"},
      {reply_with_users(without("display_name")), "missing field `display_name` at line 1 column 132"},
      {reply_with_users(null_email), "invalid type: null, expected a string at line 1 column 59"},
      {reply_with_users(float_uid), "invalid type: floating point `1.0`, expected i64 at line 1 column 22"},
      {reply_with_users("[1, \"a\", \"b\", \"c\", \"d\", \"e\"]"),
       "invalid length 6, expected struct UserInfo with 7 elements at line 1 column 39"},
      {reply_with_users("[1, \"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\"]"),
       "invalid length 8, expected fewer elements in array at line 1 column 46"},
      {reply_with_users("5"), "invalid type: integer `5`, expected struct UserInfo at line 1 column 12"},
      {"{\"users\": {}, \"unresolved\": []}", "invalid type: map, expected a sequence at line 1 column 11"},
      {"[[]]", "invalid length 1, expected struct UserLookupResult with 2 elements at line 1 column 4"},
      {"{\"users\": [], \"unresolved\": []} x", "trailing characters at line 1 column 33"},
      {"\"users\"", "invalid type: string \"users\", expected struct UserLookupResult at line 1 column 7"},
      {"not json", "expected ident at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto r = read_user_lookup_result(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The unchanged user is accepted, which shows that the refusals above come from the changes made
  // to it.
  EXPECT_TRUE(read_user_lookup_result(reply_with_users(alice)).ok());
  std::string minus = alice;
  minus.replace(minus.find("1001"), 4, "-1");
  EXPECT_TRUE(read_user_lookup_result(reply_with_users(minus)).ok());
}

TEST(StrictReader, RecordsReadFromTextWithPositions) {
  auto doc = JsonDoc::parse("{\n  \"5\": {\"uid\": 5, \"cpu_fault\": true}\n}");
  ASSERT_TRUE(doc.ok());
  auto r = read_record_map(DocView(doc.value()), record_def<FaultInfo>());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "missing field `mem_fault` at line 2 column 36");
}

// A record with optional fields and a shorter minimum array: the tree
// reader and the pull reader apply the same rules, and a repeated map key
// does not keep the optional values of its earlier entry.
struct Opt {
  // Zero is what an absent optional field must read as, so the cases use other numbers for the
  // fields they give.
  int64_t a = 0;
  int64_t b = 0;
  int64_t c = 0;
  bool operator==(const Opt&) const = default;
};

const RecordDef<Opt>& opt_def() {
  // The final 1 is the fewest elements an array may have. It does not change the error text, which
  // still speaks of 3 elements. Being static, the definition is built on the first call and the
  // returned reference stays valid afterwards.
  static const RecordDef<Opt> def({"struct Opt", "struct Opt with 3 elements"},
                                  {{"a", &Opt::a}, {"b", &Opt::b, FieldPresence::Optional},
                                   {"c", &Opt::c, FieldPresence::Optional}},
                                  1);
  return def;
}

TEST(StrictReader, OptionalFieldsAndMinimumArrayLength) {
  struct Case {
    std::string text;
    std::string want;  // "a b c" or the error text
  };
  // Members may come in any order, but `a` must be there. An array fills from the front, so "[1]"
  // gives "1 0 0", and "[]" falls below the minimum. An optional field is still refused when it
  // comes twice.
  const Case cases[] = {
      {R"({"a": 1})", "1 0 0"},
      {R"({"c": 3, "a": 1})", "1 0 3"},
      {R"({"b": 2})", "missing field `a` at line 1 column 8"},
      {R"({"a": 1, "b": 2, "b": 3})", "duplicate field `b` at line 1 column 20"},
      {"[1]", "1 0 0"},
      {"[1, 2, 3]", "1 2 3"},
      {"[]", "invalid length 0, expected struct Opt with 3 elements at line 1 column 2"},
  };
  auto shown = [](const Opt& o) {
    return std::to_string(o.a) + " " + std::to_string(o.b) + " " + std::to_string(o.c);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = JsonDoc::parse(c.text);
    // Parsing succeeds even for the texts that are refused later: a repeated member is valid
    // syntax to JsonDoc and only the record reader objects.
    ASSERT_TRUE(doc.ok()) << doc.error();
    auto tree = read_record(DocView(doc.value()), opt_def());
    EXPECT_EQ(tree.ok() ? shown(tree.value()) : tree.error(), c.want);
    JsonPull p(c.text);
    JsonPull::Value v;
    // The pull reader works in two steps: value() takes up the first value, and pull_record then
    // continues from it on the same JsonPull.
    ASSERT_TRUE(p.value(v));
    Opt pulled{};
    // An empty string means success; otherwise it is the error, which must equal the tree reader's
    // down to the column.
    std::string err = pull_record(p, v, opt_def(), pulled);
    EXPECT_EQ(err.empty() ? shown(pulled) : err, c.want);
  }

  const std::string map_text = R"({"5": {"a": 1, "b": 2, "c": 3}, "5": {"a": 4}})";
  JsonPull p(map_text);
  JsonPull::Value v;
  ASSERT_TRUE(p.value(v));
  std::unordered_map<uint32_t, Opt> out;
  EXPECT_EQ(pull_record_map(p, v, opt_def(), out), "");
  // The later entry gives only `a`, so the result is 4 0 0; filling the earlier record in place
  // without clearing it would leave 4 2 3.
  EXPECT_EQ(out, (std::unordered_map<uint32_t, Opt>{{5, {4, 0, 0}}}));
}

TEST(RealtimeRecords, EntriesAndDomainsFollowTheirForms) {
  EXPECT_EQ(top_entries_to_json({}).dump(), "[]");
  TopFileEntry plain;
  plain.id = 7;
  plain.usage.cpu.all = 0.0;
  plain.usage.mem = std::nan("");
  plain.limit.ep = 20;
  TopFileEntry with_domain = plain;
  // A domain without a name leaves the member out, while an empty docroot is still written as "".
  // The two must not be treated alike.
  with_domain.domains.push_back(TopFileDomain{8, std::nullopt, "", {}, {}});
  with_domain.domains.push_back(TopFileDomain{9, "example.com", "/home/u/public_html", {}, {}});

  nlohmann::json arr = top_entries_to_json({plain, with_domain});
  ASSERT_EQ(arr.size(), 2u);
  // Just id, usage and limit: an entry without domains has no `domains` member at all, not an
  // empty array.
  EXPECT_EQ(arr[0].size(), 3u);
  EXPECT_FALSE(arr[0].contains("domains"));
  std::string usage = json_dump(arr[0]["usage"]);
  // Whole numbers keep their ".0" because these fields are floats, and the NaN given to mem
  // becomes null without affecting its neighbours.
  EXPECT_EQ(usage, "{\"cpu\":{\"all\":0.0},\"ep\":0.0,\"io\":{\"all\":0.0},\"iops\":0.0,\"mem\":null,\"pno\":0.0}");
  EXPECT_EQ(json_dump(arr[0]["limit"]["ep"]), "20.0");
  ASSERT_EQ(arr[1]["domains"].size(), 2u);
  EXPECT_FALSE(arr[1]["domains"][0].contains("name"));
  EXPECT_EQ(arr[1]["domains"][0]["docroot"], "");
  std::string dom = json_dump(arr[1]["domains"][1]);
  EXPECT_EQ(dom.rfind("{\"docroot\":\"/home/u/public_html\",\"id\":9,\"limit\":", 0), 0u) << dom;
  EXPECT_NE(dom.find(",\"name\":\"example.com\",\"usage\":"), std::string::npos);
  std::string entry = json_dump(arr[1]);
  EXPECT_EQ(entry.rfind("{\"domains\":[", 0), 0u);
}

// A table rebuilt every tick from the nodes of an older one ends up as the
// same table, in the same order, as one built by insert_or_assign: new
// keys, repeated keys (the last value wins), with the spare running dry
// part way and with none at all.
TEST(AssignReusingNode, BuildsTheTableInsertOrAssignBuildsFromTheSpareNodes) {
  // Ten rows hold seven distinct keys; 7, 3 and 900 come twice, so the final values for them are
  // 3, 5 and 9.
  const std::vector<std::pair<uint32_t, uint64_t>> rows = {
      {7, 1}, {3, 2}, {7, 3}, {900, 4}, {3, 5}, {12, 6}, {0, 7}, {44, 8}, {900, 9}, {5, 10}};
  for (size_t spares : {size_t{0}, size_t{3}, size_t{20}}) {
    SCOPED_TRACE(spares);
    ProcZelMap want;
    want.reserve(rows.size());
    ProcZelMap got;
    // Both tables reserve the same room, so their bucket layouts are comparable and a difference
    // in order comes from how the entries were put in.
    got.reserve(rows.size());
    ProcZelMap spare;
    std::set<const void*> spare_nodes;
    for (size_t i = 0; i < spares; ++i) {
      // Keys from 1000 up cannot meet a row's key, and 99 is no row's usage, so a value left over
      // in a reused node would be noticed.
      ProcZelEntry& node = spare[static_cast<uint32_t>(1000 + i)];
      node.cpu_usage = 99;
      // Keeps the address of the value inside the node; moving a node between tables does not move
      // the value, so the address later identifies it.
      spare_nodes.insert(&node);
    }
    for (const auto& [id, usage] : rows) {
      ProcZelEntry row;
      row.id = id;
      row.cpu_usage = usage;
      want.insert_or_assign(id, row);
      assign_reusing_node(got, spare, id, row);
    }
    // Comparing hash tables directly ignores order, so the contents are copied to vectors in the
    // order they are walked.
    std::vector<std::pair<uint32_t, uint64_t>> want_order, got_order;
    for (const auto& [id, row] : want) want_order.emplace_back(id, row.cpu_usage);
    for (const auto& [id, row] : got) got_order.emplace_back(id, row.cpu_usage);
    EXPECT_EQ(got_order, want_order);
    for (const auto& [id, row] : got) EXPECT_EQ(row.id, id);
    // With spares enough for every row, every entry lies in a spare node.
    if (spares >= rows.size()) {
      for (const auto& [id, row] : got) EXPECT_EQ(spare_nodes.count(&row), 1u) << id;
    }
  }
}

}  // namespace
}  // namespace tessorim
