// The top file's records: the strict reader's defaults and exact error
// texts, the round trip with the daemon's writer, and the printed form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cli/top/top_records.hpp"
#include "core/json/json_writer.hpp"
#include "core/realtime_records.hpp"
#include "plugins/realtime/kolvarenix_top_file_saver.hpp"

namespace tessorim::top {
namespace {

// The smallest metrics object the reader accepts, 64 characters long. The values 1 to 6 differ, so
// a mixed-up field shows. Its length goes into the expected columns below, so changing it moves
// them.
constexpr const char* kMetrics = R"({"cpu":{"all":1},"io":{"all":2},"iops":3,"ep":4,"mem":5,"pno":6})";

// One user object: `extra` goes before the usage and limit members.
std::string user_text(const std::string& extra, const std::string& usage = kMetrics) {
  // A non-empty extra must end with a comma. Inside file_text the user object starts at column 25,
  // so extra starts at column 36 and, without extra, the usage value at column 44.
  return R"({"id":1001,)" + extra + R"("usage":)" + usage + R"(,"limit":)" + kMetrics + "}";
}

std::string file_text(const std::string& user) { return R"({"timestamp":1,"users":[)" + user + "]}"; }

// nested(2) is "[[]]". The reader accepts 127 open containers and refuses the 128th. A user's
// cpu.mysql already lies within five, so 122 more pass and the 123rd bracket fails. A reseller
// entry lies within two, so there the 126th bracket fails, at column 14 + 126 = 140.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One input with the outcome expected of it; the name goes into the failure messages, since the
// loop runs many cases under one test.
struct ParseCase {
  const char* name;
  std::string text;
  std::string error;  // "" when the text reads
};

TEST(TopRecordsRead, RefusesWithExactTextsAndPositions) {
  const std::string domain_ok = R"({"id":7,"usage":)" + std::string(kMetrics) + R"(,"limit":)" + kMetrics + "}";
  // These are 24 characters, so an array-form user opens at column 25. With seven elements it
  // closes at 178; with ten, the surplus 0 stands at 187.
  const std::string users_prefix = R"({"timestamp":1,"users":[)";
  // The column is that of the last character read when the error is found. In
  // {"users":[{"id":5.0}]} the number ends at column 19, while a missing field is reported at the
  // brace that closes its object. Lines count from 1, and the column starts again on each line.
  const std::vector<ParseCase> cases = {
      {"epm is no ep", file_text(user_text("", R"({"cpu":{"all":1},"io":{"all":2},"iops":3,"epm":4,"mem":5,"pno":6})")),
       "missing field `ep` at line 1 column 108"},
      {"user id with a fraction", R"({"users":[{"id":5.0}]})",
       "invalid type: floating point `5.0`, expected u32 at line 1 column 19"},
      {"negative user id", R"({"users":[{"id":-1}]})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {"user id above u32", R"({"users":[{"id":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {"user id beyond u64", R"({"users":[{"id":18446744073709551616}]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 36"},
      {"domain id with a fraction", file_text(user_text(R"("domains":[{"id":5.0}],)")),
       "invalid type: floating point `5.0`, expected u32 at line 1 column 55"},
      {"negative domain id", file_text(user_text(R"("domains":[{"id":-1}],)")),
       "invalid value: integer `-1`, expected u32 at line 1 column 54"},
      {"domain id above u32", file_text(user_text(R"("domains":[{"id":4294967296}],)")),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 62"},
      {"null username", file_text(user_text(R"("username":null,)")),
       "invalid type: null, expected a string at line 1 column 50"},
      {"two cpu keys", file_text(user_text("", R"({"cpu":{"all":1},"cpu":{"all":1}})")),
       "duplicate field `cpu` at line 1 column 65"},
      {"duplicate after null", file_text(user_text(R"("restriction":null,"restriction":null,)")),
       "duplicate field `restriction` at line 1 column 67"},
      {"empty restriction", file_text(user_text(R"("restriction":{},)")),
       "missing field `time` at line 1 column 51"},
      {"restriction time with a fraction", file_text(user_text(R"("restriction":{"time":1.5,"reason":"x"},)")),
       "invalid type: floating point `1.5`, expected i64 at line 1 column 60"},
      {"seven-element user array",
       users_prefix + R"([1001,"u","d","r",)" + kMetrics + "," + kMetrics + ",false]]}",
       "invalid length 7, expected struct TopUser with 9 elements at line 1 column 178"},
      {"user array longer than the record",
       users_prefix + R"([1001,"u","d","r",)" + kMetrics + "," + kMetrics + ",false,null,[],0]]}",
       "trailing characters at line 1 column 187"},
      {"empty domain scalar", file_text(user_text(R"("domains":[{"id":7,"usage":{"cpu":[],)")),
       "invalid length 0, expected struct DomainScalar with 1 element at line 1 column 71"},
      {"short usage array", file_text(user_text("", R"([{"all":1},{"all":2},3])")),
       "invalid length 3, expected struct TopUsage with 6 elements at line 1 column 66"},
      {"cpu all as text", file_text(user_text("", R"({"cpu":{"all":"x"}})")),
       "invalid type: string \"x\", expected f64 at line 1 column 60"},
      {"restricted as a number", file_text(user_text(R"("restricted":1,)")),
       "invalid type: integer `1`, expected a boolean at line 1 column 49"},
      {"users as an object", R"({"users":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {"user as a text", R"({"users":["x"]})", "invalid type: string \"x\", expected struct TopUser at line 1 column 13"},
      {"null file", "null", "invalid type: null, expected struct SavedTopData at line 1 column 4"},
      {"mysql nested 128 deep", file_text(user_text("", R"({"cpu":{"all":1,"mysql":)" + nested(128) + "}}")),
       "recursion limit exceeded at line 1 column 190"},
      {"reseller nested past the limit", R"({"resellers":[)" + nested(127) + "]}",
       "recursion limit exceeded at line 1 column 140"},
      {"text after the value", "{} {}", "trailing characters at line 1 column 4"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"position on a later line", "{\n  \"users\": [\n    {\"id\": -1}\n  ]\n}",
       "invalid value: integer `-1`, expected u32 at line 3 column 13"},
      // Accepted shapes.
      {"empty object", "{}", ""},
      {"white space around", " \t\r\n{}\n ", ""},
      {"unknown members of any shape", file_text(user_text(R"("x":{"y":[1,{"z":null}]},"ep":"?",)")), ""},
      {"user in array form", users_prefix + R"([1001,"u","d","r",)" + kMetrics + "," + kMetrics +
                                 R"(,true,{"time":5,"reason":"r"},[]]]})", ""},
      {"user array ending before its defaults", users_prefix + R"([1001])" + "]}",
       "invalid length 4, expected struct TopUser with 9 elements at line 1 column 30"},
      {"domain with its array forms", file_text(user_text(R"("domains":[[7,null,"/d",)" +
                                                          std::string(R"([[2.5],[1],3,4,5,6],)") +
                                                          R"([[2.5],[1],3,4,5,6]]],)")),
       ""},
      {"mysql nested to the limit",
       file_text(user_text("", R"({"cpu":{"all":1,"mysql":)" + nested(122) + R"(},"io":{"all":2},"iops":3,"ep":4,"mem":5,"pno":6})")),
       ""},
  };
  for (const ParseCase& c : cases) {
    // The text is compared whole, position included, so a reader that finds the right fault one
    // character too late fails as well.
    auto r = parse_saved_top_data(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
    } else {
      // Has to stop the test here, because error() is read next and an accepted text has none.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(TopRecordsRead, AbsentKeysTakeTheirDefaults) {
  // The file's three members are optional, unlike the fields of a metrics object, whose lack is an
  // error.
  auto empty = parse_saved_top_data("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->timestamp, 0.0);
  EXPECT_TRUE(empty->users.empty());
  EXPECT_TRUE(empty->resellers.empty());

  // Mixes the two ways to leave a value out: some keys are absent, while restriction and the
  // domain's name are null. The resellers hold an object with an unknown member and a bare number.
  const std::string text = R"({"timestamp":1700000000,"users":[)" +
                           user_text(R"("restriction":null,"domains":[{"id":7,"name":null,"usage":)" +
                                     std::string(kMetrics) + R"(,"limit":)" + kMetrics + "}],") +
                           R"(],"resellers":[{"id":1000000123,"x":[1]},7]})";
  auto saved = parse_saved_top_data(text);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->timestamp, 1700000000.0);
  ASSERT_EQ(saved->users.size(), 1u);
  const TopUser& u = saved->users[0];
  EXPECT_EQ(u.id, 1001u);
  // An absent username reads as empty, although a null one is refused by the cases above.
  EXPECT_EQ(u.username, "");
  EXPECT_FALSE(u.restricted);
  EXPECT_FALSE(u.restriction.has_value());
  EXPECT_EQ(u.usage.cpu.mysql, nlohmann::json(0.0));
  // The comparison before this would also hold for an integer 0, since the JSON library compares
  // numbers by value. The type decides whether 0.0 or 0 is printed.
  EXPECT_TRUE(u.usage.cpu.mysql.is_number_float());
  EXPECT_EQ(u.usage.ep, 4.0);
  ASSERT_EQ(u.domains.size(), 1u);
  // Null leaves the optional name unset, and the absent docroot becomes an empty string.
  EXPECT_FALSE(u.domains[0].name.has_value());
  EXPECT_EQ(u.domains[0].docroot, "");
  ASSERT_EQ(saved->resellers.size(), 2u);
  // Reseller entries are kept as they were read and are not checked against a record, so the
  // unknown member and the bare 7 both survive.
  EXPECT_EQ(saved->resellers[0], nlohmann::json::parse(R"({"id":1000000123,"x":[1]})"));
  EXPECT_EQ(saved->resellers[1], nlohmann::json(7));
}

// Every account of a document made by the daemon's writer reads back with
// the saver's figures, and prints them.
TEST(TopRecordsRead, ReadsTheDaemonsDocument) {
  // Gives the fields different values from one base: metrics(1) has cpu 1.25, io 1024, iops 2, ep
  // 3, mem 4096 and pno 4. Each has an exact binary form, so the checks can compare doubles for
  // equality.
  auto metrics = [](double base) {
    TopFileMetrics m;
    m.cpu.all = base + 0.25;
    m.io.all = base * 1024;
    m.iops = base + 1;
    m.ep = base + 2;
    m.mem = base * 4096;
    m.pno = base + 3;
    return m;
  };
  std::vector<TopFileEntry> users;
  // Users 1000 to 1003. The odd ones get a domain: 1001 a named one with a docroot, 1003 one
  // without a name and with an empty docroot. This covers both states of the optional name.
  for (uint32_t i = 0; i < 4; ++i) {
    TopFileEntry e;
    e.id = 1000 + i;
    e.usage = metrics(i);
    // The limits start from a base 100 higher, so a reader that swapped usage and limit would
    // fail.
    e.limit = metrics(100 + i);
    if (i % 2 == 1) {
      TopFileDomain d;
      d.id = 5000 + i;
      if (i == 1) d.name = "example.com";
      d.docroot = i == 1 ? "/home/u/public_html" : "";
      d.usage = metrics(7);
      d.limit = metrics(70);
      e.domains.push_back(d);
    }
    users.push_back(e);
  }
  TopFileEntry reseller;
  reseller.id = 1000000123;
  reseller.usage = metrics(9);
  reseller.limit = metrics(90);
  auto doc = top_file_document(1700000000, users, {reseller});
  ASSERT_TRUE(doc.ok());
  auto saved = parse_saved_top_data(*doc);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->timestamp, 1700000000.0);
  ASSERT_EQ(saved->users.size(), users.size());
  ASSERT_EQ(saved->resellers.size(), 1u);
  // Reseller entries stay raw JSON, so the id is looked up by key and not through a record's
  // field.
  EXPECT_EQ(saved->resellers[0]["id"], 1000000123);
  // A second parse by the JSON library alone, so the printed form is compared with what the writer
  // wrote and not with what the reader made of it.
  const nlohmann::json written = nlohmann::json::parse(*doc);
  for (size_t i = 0; i < users.size(); ++i) {
    const TopUser& u = saved->users[i];
    EXPECT_EQ(u.id, users[i].id);
    // Must hold before the loop below, which uses the same index in both lists.
    ASSERT_EQ(u.domains.size(), users[i].domains.size());
    for (size_t d = 0; d < u.domains.size(); ++d) {
      EXPECT_EQ(u.domains[d].id, users[i].domains[d].id);
      EXPECT_EQ(u.domains[d].name, users[i].domains[d].name);
      EXPECT_EQ(u.domains[d].docroot, users[i].domains[d].docroot);
      EXPECT_EQ(u.domains[d].usage.cpu.all, users[i].domains[d].usage.cpu.all);
      EXPECT_EQ(u.domains[d].limit.mem, users[i].domains[d].limit.mem);
    }
    // The printed account carries every figure the saver wrote, with
    // the viewer's own keys added.
    const nlohmann::json printed = nlohmann::json::parse(json_dump_pretty(top_user_to_json(u)));
    // The same index serves the written and the read list, because the ids were checked to be in
    // the same order.
    const nlohmann::json& w = written["users"][i];
    for (const char* part : {"usage", "limit"}) {
      for (const char* key : {"iops", "ep", "mem", "pno"}) {
        EXPECT_EQ(printed[part][key], w[part][key]) << i << " " << part << " " << key;
      }
      EXPECT_EQ(printed[part]["cpu"]["all"], w[part]["cpu"]["all"]);
      EXPECT_EQ(printed[part]["io"]["all"], w[part]["io"]["all"]);
      // The figures given to the saver had no MySQL part, so this 0.0 is the viewer's default.
      EXPECT_EQ(printed[part]["cpu"]["mysql"], 0.0);
    }
    if (w.contains("domains")) {
      // The whole value is compared, so a key added to or lost from a domain fails too; a domain
      // gets no "mysql" key, unlike its user. The users without domains take the other branch.
      EXPECT_EQ(printed["domains"], w["domains"]) << i;
    } else {
      EXPECT_FALSE(printed.contains("domains")) << i;
    }
  }
}

// The figures not set here keep their zero defaults, and there are no domains and no restriction,
// so a test adds just the members it is about.
TopUser sample_user() {
  TopUser u;
  u.id = 1001;
  u.username = "bob";
  u.domain = "bob.example";
  u.reseller = "res";
  u.usage.cpu.all = 12.5;
  u.usage.iops = 5;
  u.limit.cpu.all = 100;
  return u;
}

TEST(TopRecordsPrint, PrettyTextWithKeysInByteOrder) {
  TopUser u = sample_user();
  u.restricted = true;
  // A negative time shows that the field is signed and is printed as an integer, without the .0 of
  // the figures.
  u.restriction = Restriction{-5, "Violated the cpu limit"};
  TopDomain d;
  d.id = 7;
  d.name = "bob.example";
  d.docroot = "/home/bob";
  u.domains.push_back(d);
  // A null here drops the key from usage.io, while the text "-" set on the next line is printed as
  // it stands in limit.cpu.
  u.usage.io.mysql = nullptr;
  u.limit.cpu.mysql = "-";
  // Names sort by bytes at each level, so "ep" comes before "io" and "io" before "iops". The
  // domain's cpu and io objects hold "all" alone, while the user's own also carry "mysql".
  const std::string expected = R"({
  "domain": "bob.example",
  "domains": [
    {
      "docroot": "/home/bob",
      "id": 7,
      "limit": {
        "cpu": {
          "all": 0.0
        },
        "ep": 0.0,
        "io": {
          "all": 0.0
        },
        "iops": 0.0,
        "mem": 0.0,
        "pno": 0.0
      },
      "name": "bob.example",
      "usage": {
        "cpu": {
          "all": 0.0
        },
        "ep": 0.0,
        "io": {
          "all": 0.0
        },
        "iops": 0.0,
        "mem": 0.0,
        "pno": 0.0
      }
    }
  ],
  "id": 1001,
  "limit": {
    "cpu": {
      "all": 100.0,
      "mysql": "-"
    },
    "ep": 0.0,
    "io": {
      "all": 0.0,
      "mysql": 0.0
    },
    "iops": 0.0,
    "mem": 0.0,
    "pno": 0.0
  },
  "reseller": "res",
  "restricted": true,
  "restriction": {
    "reason": "Violated the cpu limit",
    "time": -5
  },
  "usage": {
    "cpu": {
      "all": 12.5,
      "mysql": 0.0
    },
    "ep": 0.0,
    "io": {
      "all": 0.0
    },
    "iops": 5.0,
    "mem": 0.0,
    "pno": 0.0
  },
  "username": "bob"
})";
  EXPECT_EQ(json_dump_pretty(top_user_to_json(u)), expected);
  std::string direct;
  // The direct writer builds the same text without a JSON value in between. Both ways have to
  // agree, so a change to one needs the same change in the other.
  append_top_user_pretty(direct, u, 0);
  EXPECT_EQ(direct, expected);
}

// How one value prints, as usage.cpu.all (a double) or usage.cpu.mysql
// (a JSON value held as read).
TEST(TopRecordsPrint, NumbersAndLeftOutKeys) {
  // The two columns of texts differ on purpose: a double always prints with a fraction or an
  // exponent, or as null when it is not finite, while the mysql value keeps the type it had.
  struct Case {
    const char* name;
    double all;
    nlohmann::json mysql;
    const char* all_text;
    const char* mysql_text;  // nullptr: no "mysql" key
  };
  // The plain form ends between 0.00012 and 0.000001 on the small side, the latter printing as
  // 1e-6. Exponents carry a sign when positive, as in 1e+16, and no padding zero when negative.
  const std::vector<Case> cases = {
      {"whole value", 5, 3, "5.0", "3"},
      {"absent mysql", 0.25, 0.0, "0.25", "0.0"},
      {"null mysql", 512, nullptr, "512.0", nullptr},
      {"large", 1e16, 1.5e20, "1e+16", "1.5e+20"},
      {"small", 0.00012, 2.5e-6, "0.00012", "2.5e-6"},
      {"negative zero and text", -0.0, "-", "-0.0", "\"-\""},
      {"below the plain range", 0.000001, -7, "1e-6", "-7"},
      {"not finite", std::nan(""), true, "null", "true"},
      {"infinite", -std::numeric_limits<double>::infinity(), nlohmann::json::parse("[1,{}]"), "null",
       "[\n        1,\n        {}\n      ]"},
  };
  for (const Case& c : cases) {
    TopUser u = sample_user();
    u.usage.cpu.all = c.all;
    u.usage.cpu.mysql = c.mysql;
    std::string direct;
    append_top_user_pretty(direct, u, 0);
    // Holds the two printers together for each value, including those that JSON has no number for.
    EXPECT_EQ(direct, json_dump_pretty(top_user_to_json(u))) << c.name;
    const std::string all_line = std::string("\"all\": ") + c.all_text;
    // "limit" sorts before "usage" and has its own "all" and "mysql", so the search starts at
    // "usage" to keep clear of them.
    const size_t usage = direct.find("\"usage\"");
    ASSERT_NE(usage, std::string::npos);
    const std::string usage_part = direct.substr(usage);
    EXPECT_NE(usage_part.find(all_line), std::string::npos) << c.name << "\n" << usage_part;
    // The first hit belongs to cpu, which is printed before io. When cpu's value is null the first
    // hit would be io's, so that case is checked by what follows "all" instead.
    const size_t mysql = usage_part.find("\"mysql\"");
    if (c.mysql_text == nullptr) {
      // The cpu object ends right after "all"; io still has its 0.0.
      EXPECT_NE(usage_part.find(all_line + "\n    },"), std::string::npos) << c.name;
    } else {
      ASSERT_NE(mysql, std::string::npos) << c.name;
      // The 9 is the length of "mysql" in its quotes plus the colon and the space; the length of
      // the expected value is added to it.
      EXPECT_EQ(usage_part.compare(mysql, 9 + std::string(c.mysql_text).size(),
                                   std::string("\"mysql\": ") + c.mysql_text),
                0)
          << c.name << "\n"
          << usage_part;
    }
  }
  // Read from text: "iops": 5 prints 5.0, "mysql": 3 stays 3, a missing
  // restriction and empty domains print no key.
  auto saved = parse_saved_top_data(
      file_text(user_text(R"("domains":[],)", R"({"cpu":{"all":1,"mysql":3},"io":{"all":2,"mysql":null},"iops":5,"ep":4,"mem":5,"pno":6})")));
  // users[0] is used next, which needs a successful read.
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string printed = json_dump_pretty(top_user_to_json(saved->users[0]));
  EXPECT_NE(printed.find("\"iops\": 5.0"), std::string::npos);
  // The newline right after the 3 rules out 3.0 and also shows that the key is the last in its
  // object.
  EXPECT_NE(printed.find("\"mysql\": 3\n"), std::string::npos);
  // The text did contain "domains", as an empty list, so an empty list and an absent key print
  // alike.
  EXPECT_EQ(printed.find("\"domains\""), std::string::npos);
  EXPECT_EQ(printed.find("\"restriction\""), std::string::npos);
  // Unlike the restriction, the flag is printed even at its default, and so is the empty username.
  EXPECT_NE(printed.find("\"restricted\": false"), std::string::npos);
  EXPECT_NE(printed.find("\"username\": \"\""), std::string::npos);
}

}  // namespace
}  // namespace tessorim::top
