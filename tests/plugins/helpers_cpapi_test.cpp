// The control-panel helper client: arguments, reply shapes, parse
// messages, the never-failing panel name and the 60-second caches.
#include <gtest/gtest.h>

#include <chrono>

#include "plugins/helpers/cpapi_client.hpp"
#include "plugins/helpers/panel_api.hpp"
#include "tests/plugins/helpers_fake_host.hpp"
#include "tests/plugins/helpers_fake_runner.hpp"
#include "tests/support/fake_clock.hpp"

namespace tessorim {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeHelperHost;
using testing::FakeHelperRunner;

// Error texts quote the program's path, so the expected messages below are built from this
// constant.
constexpr const char* kProgram = "/usr/share/tessorim3/scripts/tessorim-cpapi-helper";

// Members are initialised in the order they are declared, so `runner` and `clock` must stay above
// `client`, which is built from them.
class CpapiClientTest : public ::testing::Test {
 protected:
  FakeHelperRunner runner;
  FakeClock clock;
  CpapiClient client{runner, clock, kProgram};
};

// A success turns into the marker text "<ok>", so a call that was expected to fail shows up as a
// plain text mismatch and `error()` is never read on a successful result.
template <typename T>
std::string error_of(const HelperResult<T>& r) {
  return r.ok() ? "<ok>" : r.error().message;
}

// Each value travels as one element of the argument list. The space in "bob smith" and the
// semicolon in the login-url value therefore arrive unsplit and unescaped, and a negative uid is
// passed as plain "-1".
TEST_F(CpapiClientTest, ArgumentsAreTheSubcommandThenEachValue) {
  runner.reply("user-info", R"({"users": [], "unresolved": []})");
  runner.reply("domains", "{}");
  runner.reply("login-url", "null");
  ASSERT_TRUE(client.get_user_info({-1, 1000}).ok());
  ASSERT_TRUE(client.get_domains({"alice", "bob smith"}).ok());
  ASSERT_TRUE(client.get_login_url("example.com; reboot").ok());
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].program, kProgram);
  EXPECT_EQ(calls[0].timeout_secs, 30u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"user-info", "-1", "1000"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"domains", "alice", "bob smith"}));
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"login-url", "example.com; reboot"}));
}

// With nothing to ask about, the answer is known to be empty, so the helper isn't started at all.
// No reply is scripted here, and the empty call log confirms that none was needed.
TEST_F(CpapiClientTest, EmptyListsAnswerEmptyWithoutRunning) {
  auto users = client.get_user_info({});
  auto sys = client.lookup_users({});
  auto domains = client.get_domains({});
  auto all = client.get_all_user_domains({});
  auto docroots = client.get_domain_docroots({});
  ASSERT_TRUE(users.ok() && sys.ok() && domains.ok() && all.ok() && docroots.ok());
  EXPECT_EQ(users.value(), UserLookupResult{});
  EXPECT_EQ(sys.value(), UserLookupResult{});
  EXPECT_TRUE(domains.value().empty() && all.value().empty() && docroots.value().empty());
  EXPECT_TRUE(runner.calls().empty());
}

// Three kinds of failure before any JSON is read: the runner's own error is handed on word for
// word, a non-zero exit is reported with its status and the error output, and output that isn't
// UTF-8 is refused with the position of the first bad byte.
TEST_F(CpapiClientTest, RunnerAndStatusErrorsPassUnchanged) {
  runner.fail("resellers", std::string(kProgram) + " timed out after 30s");
  // The error output is trimmed on both sides before it is appended, so "  panel down \n" ends the
  // message as "panel down".
  runner.reply("admin-email", "", 2, "  panel down \n");
  runner.reply("login-url", "\xFF");
  EXPECT_EQ(error_of(client.get_resellers()), std::string(kProgram) + " timed out after 30s");
  EXPECT_EQ(error_of(client.get_admin_email()), std::string(kProgram) + " exited with exit status: 2: panel down");
  EXPECT_EQ(error_of(client.get_login_url("x")),
            "helper output is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(CpapiClientTest, AnyValueRepliesGiveATextOnlyForANonEmptyString) {
  // Valid JSON of the wrong type counts as "no value" and not as an error: null, the empty string,
  // a number, a list, an object and true all give an empty optional. The newline after the first
  // reply is accepted.
  struct Case {
    const char* reply;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{"\"https://panel:2083/\"\n", "https://panel:2083/"},
                        {"null", std::nullopt},
                        {"\"\"", std::nullopt},
                        {"5", std::nullopt},
                        {"[\"a\"]", std::nullopt},
                        {"{\"url\": \"x\"}", std::nullopt},
                        {"true", std::nullopt}};
  for (const auto& c : cases) {
    runner.reply("login-url", c.reply);
    runner.reply("admin-email", c.reply);
    auto url = client.get_login_url("example.com");
    auto mail = client.get_admin_email();
    ASSERT_TRUE(url.ok() && mail.ok()) << c.reply;
    EXPECT_EQ(url.value(), c.expected) << c.reply;
    EXPECT_EQ(mail.value(), c.expected) << c.reply;
  }
  runner.reply("login-url", "not json");
  runner.reply("admin-email", "\"a@b\"\n\"c@d\"");
  EXPECT_EQ(error_of(client.get_login_url("x")), "failed to parse login-url JSON: expected ident at line 1 column 2");
  EXPECT_EQ(error_of(client.get_admin_email()), "failed to parse admin-email JSON: trailing characters at line 2 column 1");
}

TEST_F(CpapiClientTest, PanelNameIsUnknownOnEveryFailure) {
  struct Case {
    const char* out;
    int code;
    std::string expected;
  };
  // The second row has good output but exit code 1, so the status alone is enough to give
  // "unknown". The third is the bare word without quotes, which isn't JSON.
  const Case cases[] = {{"\"cPanel\"", 0, "cPanel"}, {"\"cPanel\"", 1, "unknown"}, {"cPanel", 0, "unknown"},
                        {"\"\"", 0, "unknown"},       {"42", 0, "unknown"},        {"\xFF", 0, "unknown"}};
  for (const auto& c : cases) {
    runner.reply("panel-name", c.out, c.code);
    EXPECT_EQ(client.get_panel_name(), c.expected) << c.out << " " << c.code;
  }
  runner.fail("panel-name", "x timed out after 30s");
  EXPECT_EQ(client.get_panel_name(), "unknown");
  // This client uses the real runner on a path that isn't there, so a program that can't be
  // started must also end in "unknown" and not in an error.
  CpapiClient missing(real_helper_runner(), clock, "/nonexistent/tessorim-cpapi-helper");
  EXPECT_EQ(missing.get_panel_name(), "unknown");
  EXPECT_FALSE(missing.helper_exists());
}

TEST_F(CpapiClientTest, MapRepliesAndTheirParseMessages) {
  // When a key is repeated the later value wins, so alice maps to "later.com". Bob's null is kept
  // as an entry without a domain, carol, who was asked about but not answered, gets no entry, and
  // eve is kept although nobody asked for her.
  runner.reply("domains", R"({"alice": "a.com", "bob": null, "alice": "later.com", "eve": "e.com"})");
  auto domains = client.get_domains({"alice", "bob", "carol"});
  ASSERT_TRUE(domains.ok()) << domains.error().message;
  EXPECT_EQ(domains.value(), (UserDomains{{"alice", "later.com"}, {"bob", std::nullopt}, {"eve", "e.com"}}));

  runner.reply("all-user-domains", R"({"alice": ["a.com", "b.com"], "bob": []})");
  auto all = client.get_all_user_domains({"alice", "bob"});
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(all.value(), (UserDomainLists{{"alice", {"a.com", "b.com"}}, {"bob", {}}}));

  runner.reply("domain-docroots", R"({"alice": [["a.com", "/home/alice/public_html"]]})");
  auto docroots = client.get_domain_docroots({"alice"});
  ASSERT_TRUE(docroots.ok()) << docroots.error().message;
  EXPECT_EQ(docroots.value(), (UserDocroots{{"alice", {{"a.com", "/home/alice/public_html"}}}}));

  // The pairs become a map keyed by the database login, so of the two rows for "shared" the later
  // one, carol, remains.
  runner.reply("dblogin-cplogin-pairs", R"([["alice_db", "alice"], ["shared", "bob"], ["shared", "carol"]])");
  auto pairs = client.get_dblogin_cplogin_pairs();
  ASSERT_TRUE(pairs.ok()) << pairs.error().message;
  EXPECT_EQ(pairs.value(), (DbLoginPanelLogins{{"alice_db", "alice"}, {"shared", "carol"}}));

  struct Bad {
    const char* sub;
    std::string reply;
    std::string expected;
  };
  // This makes the reply longer than 200 bytes, to show that the quoted output in the message
  // stops after the first 200.
  const std::string long_tail = "\"" + std::string(300, 'x') + "\"}";
  // Columns count from 1 and point at the character where reading failed: `{"alice": 5` is 11
  // characters long, hence column 11. The map and pair replies append the raw output to the
  // message, while the resellers message ends at the position.
  const Bad bad[] = {
      {"domains", R"({"alice": 5})",
       R"(failed to parse domains JSON: invalid type: integer `5`, expected a string at line 1 column 11: output={"alice": 5})"},
      {"domains", "{\"alice\": 5, \"pad\": " + long_tail,
       "failed to parse domains JSON: invalid type: integer `5`, expected a string at line 1 column 11: output=" +
           ("{\"alice\": 5, \"pad\": " + long_tail).substr(0, 200)},
      {"domain-docroots", R"({"a": [["d", "/r", "x"]]})",
       R"(failed to parse domain-docroots JSON: invalid length 3, expected fewer elements in array at line 1 column 20: output={"a": [["d", "/r", "x"]]})"},
      {"domain-docroots", R"({"a": [["d", 1]]})",
       R"(failed to parse domain-docroots JSON: invalid type: integer `1`, expected a string at line 1 column 14: output={"a": [["d", 1]]})"},
      {"domain-docroots", R"({"a": [["d"]]})",
       R"(failed to parse domain-docroots JSON: invalid length 1, expected a tuple of size 2 at line 1 column 12: output={"a": [["d"]]})"},
      {"all-user-domains", "{\"a\": []}\n{}",
       "failed to parse all-user-domains JSON: trailing characters at line 2 column 1: output={\"a\": []}\n{}"},
      {"dblogin-cplogin-pairs", R"({"a": "b"})",
       R"(failed to parse dblogin-cplogin-pairs JSON: invalid type: map, expected a sequence at line 1 column 1: output={"a": "b"})"},
      {"resellers", R"(["r1", 2])",
       "failed to parse resellers JSON: invalid type: integer `2`, expected a string at line 1 column 8"},
  };
  // Just one of the branches below matches each row. A subcommand without a branch would leave
  // `got` empty and fail the comparison, so a new kind of row needs its own line here.
  for (const auto& b : bad) {
    runner.reply(b.sub, b.reply);
    std::string got;
    if (std::string(b.sub) == "domains") got = error_of(client.get_domains({"alice"}));
    if (std::string(b.sub) == "domain-docroots") got = error_of(client.get_domain_docroots({"a"}));
    if (std::string(b.sub) == "all-user-domains") got = error_of(client.get_all_user_domains({"a"}));
    if (std::string(b.sub) == "dblogin-cplogin-pairs") got = error_of(client.get_dblogin_cplogin_pairs());
    if (std::string(b.sub) == "resellers") got = error_of(client.get_resellers());
    EXPECT_EQ(got, b.expected) << b.reply;
  }
}

// The opening part of the reply is 15 bytes and the filler 182, which makes 197. The character
// after it covers bytes 198 to 201, so a cut at 200 would split it and leave invalid UTF-8 in the
// message; the quote must therefore back up to 197 bytes.
TEST_F(CpapiClientTest, OutputQuoteIsCutAtACharacterBoundary) {
  // 197 bytes of the reply, then a 4-byte character across byte 200.
  const std::string reply = R"({"a": 5, "p": ")" + std::string(182, 'y') + "\xF0\x9F\x98\x80" + "\"}";
  runner.reply("domains", reply);
  const std::string got = error_of(client.get_domains({"a"}));
  const std::string marker = ": output=";
  ASSERT_NE(got.find(marker), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find(marker) + marker.size()), reply.substr(0, 197));
}

// `lookup_users` runs "user-info-sys" and `get_user_info` runs "user-info"; both take the same
// reply shape, and each names its own subcommand in its errors.
TEST_F(CpapiClientTest, UserRepliesUseTheSharedReader) {
  runner.reply("user-info-sys", R"({"users": [{"uid": 1000, "username": "alice", "email": "a@x", "domain": "a.com",
      "locale": "en", "reseller": "root", "display_name": "Alice"}], "unresolved": [{"uid": -1, "reason": "gone"}]})");
  auto users = client.lookup_users({1000, -1});
  ASSERT_TRUE(users.ok()) << users.error().message;
  ASSERT_EQ(users.value().users.size(), 1u);
  EXPECT_EQ(users.value().users[0].display_name, "Alice");
  EXPECT_EQ(users.value().unresolved, (std::vector<UnresolvedUid>{{-1, "gone"}}));

  // Both lists are required: a reply without `unresolved` is an error, not an empty list. Only the
  // start of the message and the quoted output are compared, which leaves the reported position
  // open.
  runner.reply("user-info", R"({"users": []})");
  const std::string err = error_of(client.get_user_info({1}));
  EXPECT_EQ(err.rfind("failed to parse user-info JSON: missing field `unresolved`", 0), 0u) << err;
  EXPECT_NE(err.find(R"(: output={"users": []})"), std::string::npos) << err;
  runner.reply("user-info-sys", "[]x");
  EXPECT_EQ(error_of(client.lookup_users({1})).rfind("failed to parse user-info-sys JSON: ", 0), 0u);
}

TEST_F(CpapiClientTest, DbAccessReplies) {
  // The unknown key "x" is skipped together with its nested value, so extra fields in a reply do
  // no harm. The missing `error` reads as unset.
  runner.reply("db-access", R"({"status": "ok", "login": "root", "pass": "s3cret", "host": "localhost", "x": [1]})");
  auto full = client.get_db_access();
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full.value(), (DbAccessInfo{"ok", "root", "s3cret", "localhost", std::nullopt}));

  struct Case {
    const char* reply;
    std::string expected;  // "" for a successful read
  };
  // `status` is the one required field: null is accepted for `login` and `error` but not for it. A
  // list is read as the fields in order, so a single element fills `status` and leaves the rest
  // unset, while an empty list fails for lack of it. A repeated field is an error here, unlike a
  // repeated key in the map replies.
  const Case cases[] = {
      {R"({"status": "not_supported"})", ""},
      {R"({"status": "ok", "login": null, "error": null})", ""},
      {R"(["no_access_data"])", ""},
      {R"({"login": "root"})", "failed to parse db-access JSON: missing field `status` at line 1 column 17"},
      {R"({"status": "ok", "status": "ok"})", "failed to parse db-access JSON: duplicate field `status` at line 1 column 25"},
      {R"({"status": null})", "failed to parse db-access JSON: invalid type: null, expected a string at line 1 column 15"},
      {R"({"status": "ok", "pass": 1})", "failed to parse db-access JSON: invalid type: integer `1`, expected a string at line 1 column 26"},
      {R"([])", "failed to parse db-access JSON: invalid length 0, expected struct DbAccessInfo with 5 elements at line 1 column 2"},
      {R"("ok")", "failed to parse db-access JSON: invalid type: string \"ok\", expected struct DbAccessInfo at line 1 column 4"},
  };
  for (const auto& c : cases) {
    // The reader is called directly, without the client, so its error lacks the "failed to parse"
    // opening; the test adds it to compare whole messages.
    auto read = read_db_access_info(c.reply);
    EXPECT_EQ(read.ok() ? "" : "failed to parse db-access JSON: " + read.error(), c.expected) << c.reply;
  }
  auto only_status = read_db_access_info(R"({"status": "not_supported"})");
  ASSERT_TRUE(only_status.ok());
  EXPECT_EQ(only_status.value(), (DbAccessInfo{"not_supported", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(CpapiClientTest, CachesKeepAnswersAndFailuresFor60Seconds) {
  runner.reply("resellers", R"(["res1", "res2"])");
  // A failure is scripted on purpose: it is cached just like an answer, so the second db-access
  // call returns the same error without another run.
  runner.reply("db-access", "", 1, "no panel");
  auto first = client.get_resellers();
  auto first_db = client.get_db_access();
  clock.advance(10s);
  auto second = client.get_resellers();
  auto second_db = client.get_db_access();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(error_of(second_db), std::string(kProgram) + " exited with exit status: 1: no panel");
  EXPECT_EQ(error_of(first_db), error_of(second_db));
  EXPECT_EQ(runner.calls().size(), 2u);
  clock.advance(49s);  // 59 s after the first call: still fresh
  // The helper would now succeed, but at 59 seconds the cached failure is still the answer. That
  // shows the result comes from the cache and not from a repeated failure.
  runner.reply("db-access", R"({"status": "ok"})");
  EXPECT_FALSE(client.get_db_access().ok());
  EXPECT_EQ(runner.calls().size(), 2u);
  clock.advance(1s);  // exactly 60 s: stale
  EXPECT_TRUE(client.get_db_access().ok());
  EXPECT_TRUE(client.get_resellers().ok());
  // Two runs at the start and one more for each question at 60 seconds make four.
  EXPECT_EQ(runner.calls().size(), 4u);
}

// The container collector asks for the resellers on the tick: a helper
// that times out there is given a rest (a minute, then doubling) instead
// of holding every other tick for its time-out; an answer of any kind ends
// the rest.
TEST_F(CpapiClientTest, ResellersThatTimedOutAreNotAskedAgainForAWhile) {
  const std::string timeout = std::string(kProgram) + " timed out after 30s";
  // Time line in seconds: asked at 0 and timed out, asked again at 60 and timed out, which doubles
  // the rest to 120. The call at 120 is therefore refused without a run, and the one at 180 goes
  // through.
  runner.fail("resellers", timeout);
  EXPECT_EQ(error_of(client.get_resellers()), timeout);
  EXPECT_EQ(runner.calls().size(), 1u);
  clock.advance(60s);  // the cache is stale and the minute's rest over
  EXPECT_EQ(error_of(client.get_resellers()), timeout);
  EXPECT_EQ(runner.calls().size(), 2u);
  clock.advance(60s);  // stale again, but within the two minutes' rest
  EXPECT_EQ(error_of(client.get_resellers()),
            std::string(kProgram) + " resellers not asked: it timed out before and is given a rest");
  EXPECT_EQ(runner.calls().size(), 2u);
  runner.reply("resellers", R"(["res1"])");
  // 180 seconds after the start, both the two minutes' rest that began at 60 and the 60-second
  // cache are over, so the third run takes place and succeeds.
  clock.advance(60s);
  EXPECT_TRUE(client.get_resellers().ok());
  EXPECT_EQ(runner.calls().size(), 3u);
  // The answer ended the rest: a failure of another kind is asked again
  // as soon as the cache is stale.
  runner.reply("resellers", "", 1, "no panel");
  // The runs at 240 and 300 both happen: an ordinary exit failure brings no rest and is held back
  // only by the 60-second cache. That takes the count from three to five.
  clock.advance(60s);
  EXPECT_FALSE(client.get_resellers().ok());
  clock.advance(60s);
  EXPECT_FALSE(client.get_resellers().ok());
  EXPECT_EQ(runner.calls().size(), 5u);
}

// db-access, the other cached question, is asked by the snapshot pass on
// the tick: it rests after a time-out the same way, apart from the
// resellers.
TEST_F(CpapiClientTest, DbAccessThatTimedOutRestsApartFromTheResellers) {
  runner.fail("db-access", std::string(kProgram) + " timed out after 30s");
  runner.reply("resellers", R"(["res1"])");
  EXPECT_FALSE(client.get_db_access().ok());
  clock.advance(60s);
  EXPECT_FALSE(client.get_db_access().ok());  // asked again, times out: two minutes' rest
  clock.advance(60s);
  EXPECT_EQ(error_of(client.get_db_access()),
            std::string(kProgram) + " db-access not asked: it timed out before and is given a rest");
  // The resellers are asked while db-access is still resting, so the rest is kept for each
  // question separately. The three runs are two of db-access and this one.
  EXPECT_TRUE(client.get_resellers().ok());
  EXPECT_EQ(runner.calls().size(), 3u);
}

TEST_F(CpapiClientTest, PanelApiForwardsToTheClient) {
  runner.reply("resellers", R"(["r"])");
  runner.reply("admin-email", R"("root@host")");
  runner.reply("user-info-sys", R"({"users": [], "unresolved": [{"uid": 7, "reason": "no"}]})");
  CpapiHelper panel(client);
  // Calling through the base interface checks the overrides the collectors depend on. In
  // particular `user_info_sys` must reach the "user-info-sys" subcommand and not "user-info", as
  // the last recorded arguments show.
  PanelApi& api = panel;
  EXPECT_EQ(api.resellers().value(), std::vector<std::string>{"r"});
  EXPECT_EQ(api.admin_email().value(), std::optional<std::string>("root@host"));
  EXPECT_EQ(api.user_info_sys({7}).value().unresolved.size(), 1u);
  EXPECT_EQ(runner.calls().back().args, (std::vector<std::string>{"user-info-sys", "7"}));
}

// Against the stand-in helper: the call log proves how often it ran.
TEST(CpapiClientStandIn, CallLogShowsTheResellerCache) {
  // The host has to exist before the client is used, because it provides the program that the real
  // runner starts.
  FakeHelperHost host;
  ASSERT_TRUE(host.installed());
  host.reply("cpapi", "resellers", "[\"res1\"]\n");
  FakeClock clock;
  CpapiClient client(real_helper_runner(), clock);
  EXPECT_EQ(client.program(), FakeHelperHost::cpapi());
  EXPECT_TRUE(client.helper_exists());
  auto first = client.get_resellers();
  ASSERT_TRUE(first.ok()) << first.error().message;
  clock.advance(10s);
  auto second = client.get_resellers();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(host.calls(), (std::vector<std::string>{R"(["cpapi", "resellers"])"}));
  EXPECT_TRUE(client.get_user_info({}).ok());
  EXPECT_EQ(host.calls().size(), 1u);
  // 10 + 50 makes exactly 60 seconds since the first call, the moment at which the cached answer
  // stops counting as fresh.
  clock.advance(50s);
  EXPECT_TRUE(client.get_resellers().ok());
  EXPECT_EQ(host.calls().size(), 2u);
}

TEST(CpapiClientStandIn, ProcessWidePanelName) {
  FakeHelperHost host;
  ASSERT_TRUE(host.installed());
  host.reply("cpapi", "panel-name", "\"Plesk\"\n");
  // The free function keeps no earlier answer: after "Plesk" the next call sees the changed script
  // and gives "unknown". A cache here would make the later checks fail.
  EXPECT_EQ(get_panel_name(), "Plesk");
  EXPECT_TRUE(helpers::cpapi_helper_exists());
  host.mode("cpapi", "panel-name", R"({"exit": 1, "stderr": "broken"})");
  EXPECT_EQ(get_panel_name(), "unknown");
  // With the program gone there is nothing to start. The third name call still answers "unknown"
  // but leaves no line in the log, which is why two calls are counted and not three.
  std::filesystem::remove(FakeHelperHost::cpapi());
  EXPECT_EQ(get_panel_name(), "unknown");
  EXPECT_FALSE(helpers::cpapi_helper_exists());
  EXPECT_EQ(host.calls().size(), 2u);
}

}  // namespace
}  // namespace tessorim
