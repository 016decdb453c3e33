// The MySQL query snapshot: the panel's answers and the one-time log
// lines with a scripted helper, and the process list of the test MariaDB
// server read through the stand-in control-panel helper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/engine/mysql_connection.hpp"
#include "plugins/snapshots/mysql_snapshot.hpp"
#include "tests/plugins/helpers_fake_runner.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::FakeHelperRunner;
using testing::LogCapture;

// Most of these tests drive the query snapshot with scripted helper replies and a clock moved by
// hand, and the last two read the process list of a real server. A snapshot asks the helper for
// access data, reads the process list, turns its rows into command, time and text, and files them
// under panel users by database login. The state object outlives a single pass: it holds what was
// already logged and which logins were seen, so tests that count log lines or helper calls reuse
// one state. In the server tests the access reply has to be written before the first snapshot.
size_t count(const LogCapture& log, const std::string& message) {
  size_t n = 0;
  for (const auto& r : log.records()) n += r.message == message;
  return n;
}

// The client is built from the runner and the clock, so those two must stay declared before it.
struct Scripted {
  FakeHelperRunner runner;
  FakeClock clock;
  CpapiClient client{runner, clock, "/fake/cpapi-helper"};
  // The result points into this object and must not outlive it.
  MySqlSnapshotSource source() {
    MySqlSnapshotSource s;
    s.cpapi = &client;
    s.clock = &clock;
    // No server can be reached through this path, so a database running on the host cannot change
    // the outcome.
    s.socket_candidates = {"/nonexistent/mysql.sock"};
    s.socket_owners = {0};
    s.connect_timeout_secs = 2;
    return s;
  }
};

TEST(MysqlSnapshot, DisabledAsksNobody) {
  Scripted h;
  MySqlSnapshotState state;
  state.enabled = false;
  EXPECT_TRUE(mysql_processlist_snapshot(state, h.source()).empty());
  // The switch is checked before the helper is started, not only before the server is contacted.
  EXPECT_TRUE(h.runner.calls().empty());
}

TEST(MysqlSnapshot, NotSupportedIsLoggedOncePerChange) {
  struct Case {
    const char* reply;
    const char* status_field;
  };
  // The second field is the status expected in the log record, with its quotes. An empty one means
  // that the record's status is not checked.
  const Case cases[] = {
      {R"({"status": "no_access_data"})", ""},
      {R"({"status": "not_supported", "error": "no panel"})", ""},
      {R"({"status": "weird"})", "\"weird\""},
      // Root without a login of its own only through the local socket.
      {R"({"status": "ok", "host": "127.0.0.1"})", ""},
      {R"({"status": "ok"})", ""},
  };
  for (const auto& c : cases) {
    // Helper, clock and state are new for each reply, so every case starts with nothing logged.
    Scripted h;
    h.runner.reply("db-access", c.reply);
    MySqlSnapshotState state;
    LogCapture log;
    for (int pass = 0; pass < 3; ++pass) {
      EXPECT_TRUE(mysql_processlist_snapshot(state, h.source()).empty()) << c.reply;
      // Together the passes span more than two minutes, which shows that the message is tied to a
      // change of state and does not come back with time.
      h.clock.advance(std::chrono::seconds(61));
    }
    EXPECT_EQ(count(log, "SQL snapshot is not supported by this control panel"), 1u) << c.reply;
    // An unsupported panel is not a failure, so it must not raise the connection warning as well.
    EXPECT_EQ(count(log, "An error occurred while getting MySQL process list"), 0u) << c.reply;
    EXPECT_EQ(state.support_state, SqlSupportState::Unsupported);
    if (*c.status_field) {
      EXPECT_EQ(LogCapture::field(*log.find("SQL snapshot is not supported by this control panel"), "status"),
                c.status_field);
    }
  }
}

TEST(MysqlSnapshot, FailingConnectionWarnsOnceUntilASuccess) {
  Scripted h;
  // Nothing listens on this loopback port.
  h.runner.reply("db-access", R"({"status": "ok", "login": "u", "pass": "p", "host": "127.0.0.1"})");
  MySqlSnapshotState state;
  LogCapture log;
  for (int pass = 0; pass < 10; ++pass) EXPECT_TRUE(mysql_processlist_snapshot(state, h.source()).empty());
  EXPECT_EQ(count(log, "An error occurred while getting MySQL process list"), 1u);
  EXPECT_EQ(state.error_state, SqlErrorState::Reported);
  // A failed connection does not settle whether the panel supports the snapshot, so that question
  // stays open.
  EXPECT_EQ(state.support_state, SqlSupportState::Unknown);
}

// Builds a non-null text cell. A RawCell left at its defaults stands for SQL NULL in the rows
// below.
RawCell text_cell(std::string bytes) {
  RawCell c;
  c.kind = CellKind::Text;
  c.text = std::move(bytes);
  return c;
}

RawCell int_cell(int64_t v) {
  RawCell c;
  c.kind = CellKind::Int;
  c.int_value = v;
  return c;
}

TEST(ProcesslistRow, ColumnsByPosition) {
  struct Case {
    const char* name;
    RawCell user, command, time, info;
    std::optional<std::pair<std::string, QueryRow>> expected;
  };
  // The text is 4097 bytes long and the limit of 4096 falls between the two bytes of the last
  // character. The whole character is dropped and 4095 bytes remain.
  const std::string multibyte = std::string(4095, 'a') + "\xC3\xA9";  // byte 4096 inside the character
  // A bad byte in the statement becomes the replacement character, whereas a login that is not
  // UTF-8 becomes an empty string. Literals such as "a\xFF" "b" are split because the hex escape
  // would otherwise swallow the b.
  const Case cases[] = {
      {"plain", text_cell("u"), text_cell("Query"), int_cell(7), text_cell("SELECT 1"),
       std::make_pair(std::string("u"), QueryRow{"Query", "7", "SELECT 1"})},
      {"5000 ASCII bytes", text_cell("u"), text_cell("Query"), int_cell(1), text_cell(std::string(5000, 'x')),
       std::make_pair(std::string("u"), QueryRow{"Query", "1", std::string(4096, 'x')})},
      {"cut before a character", text_cell("u"), text_cell("Query"), int_cell(1), text_cell(multibyte),
       std::make_pair(std::string("u"), QueryRow{"Query", "1", std::string(4095, 'a')})},
      {"invalid UTF-8", text_cell("u"), text_cell("Query"), int_cell(1), text_cell("a\xFF" "b"),
       std::make_pair(std::string("u"), QueryRow{"Query", "1", "a\xEF\xBF\xBD" "b"})},
      {"NULL info and time", text_cell("u"), text_cell("Query"), RawCell{}, RawCell{},
       std::make_pair(std::string("u"), QueryRow{"Query", "", ""})},
      {"user not UTF-8", text_cell("\xFF"), text_cell("Query"), int_cell(1), text_cell("x"),
       std::make_pair(std::string(""), QueryRow{"Query", "1", "x"})},
      {"Sleep dropped", text_cell("u"), text_cell("Sleep"), int_cell(1), text_cell("x"), std::nullopt},
  };
  for (const auto& c : cases) {
    // The order is that of SHOW PROCESSLIST: id, user, host, database, command, time, state, info.
    // Counted from zero, only columns 1, 4, 5 and 7 matter to the result.
    const std::vector<RawCell> row{int_cell(1), c.user, text_cell("h"), RawCell{}, c.command, c.time, RawCell{}, c.info};
    EXPECT_EQ(processlist_row(row), c.expected) << c.name;
  }
  // A row with too few columns gives nothing instead of being read past its end.
  EXPECT_EQ(processlist_row({text_cell("short")}), std::nullopt);
}

TEST(MapToPanelUsers, JoinsLoginsAndRefreshesForNewUsersOnly) {
  Scripted h;
  h.runner.reply("dblogin-cplogin-pairs", R"([["a_db", "alice"], ["a_db2", "alice"]])");
  MySqlSnapshotState state;
  // Two logins belong to alice, while "stray" has no pair and should vanish from the result.
  const QueriesByLogin input{{"a_db", {{"Query", "1", "x"}}}, {"a_db2", {{"Query", "2", "y"}}}, {"stray", {{"Query", "3", "z"}}}};
  LogCapture log;
  auto out = map_to_panel_users(state, input, h.source());
  ASSERT_EQ(out.size(), 1u);
  // The queries of both logins are merged under the one panel user.
  EXPECT_EQ(out.at("alice").size(), 2u);
  EXPECT_EQ(count(log, "New database user(s) detected; refreshing dblogin\u2192cplogin map"), 1u);
  // The unmapped login was seen: no refresh on the next pass, until the
  // pairs are 300 seconds old.
  (void)map_to_panel_users(state, input, h.source());
  // Still the single call of the first pass, although "stray" remains without a pair.
  EXPECT_EQ(h.runner.calls().size(), 1u);
  // This reaches the age limit exactly, and 300 seconds already count as too old.
  h.clock.advance(std::chrono::seconds(300));
  (void)map_to_panel_users(state, input, h.source());
  EXPECT_EQ(h.runner.calls().size(), 2u);
  // A failed refresh keeps the old pairs and retries the new user.
  h.runner.fail("dblogin-cplogin-pairs", "helper broke");
  const QueriesByLogin with_new{{"a_db", {{"Query", "1", "x"}}}, {"fresh", {{"Query", "1", "x"}}}};
  EXPECT_EQ(map_to_panel_users(state, with_new, h.source()).at("alice").size(), 1u);
  (void)map_to_panel_users(state, with_new, h.source());
  // Two calls came before, and each pass with "fresh" adds a failed one. Had the failure marked
  // that login as seen, the second pass would not have called the helper.
  EXPECT_EQ(h.runner.calls().size(), 4u);
  EXPECT_EQ(count(log, "Failed to refresh dblogin\u2192cplogin map"), 2u);
}

// The test MariaDB server, reached through its socket with the access
// data the stand-in control-panel helper hands out.
class MysqlSnapshotServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TESSORIM_TEST_MYSQL_URL");
    // A std::string must not be built from a null pointer, so an unset variable becomes an empty
    // path and is caught by the next check.
    socket_ = std::getenv("TESSORIM_TEST_MYSQL_SOCKET") ? std::getenv("TESSORIM_TEST_MYSQL_SOCKET") : "";
    if (url == nullptr || socket_.empty()) {
      // On a CI machine a missing server is a failure, so these tests cannot drop out unnoticed.
      // Elsewhere they are skipped.
      if (std::getenv("CI") != nullptr) FAIL() << "no MariaDB test server";
      GTEST_SKIP() << "TESSORIM_TEST_MYSQL_URL is not set (scripts/lib/db-servers.sh starts one)";
    }
    auto options = parse_mysql_url(url);
    ASSERT_TRUE(options.ok());
    options_ = options.value();
    root_ = fs::temp_directory_path() / ("tessorim-mysnap-" + std::to_string(::getpid()));
    fixtures_ = root_ / "fixtures";
    fs::create_directories(fixtures_ / "cpapi");
    const std::string installer =
        std::string(std::getenv("TESSORIM_BUILD_DIR")) + "/testing/helpers/install-fake-helpers";
    // Installs the helper below root_, where snapshot_while_running() later points its client.
    ASSERT_EQ(std::system((installer + " " + root_.string() + " " + fixtures_.string()).c_str()), 0);
    // For a test login u this writes [["u", "panel1"], ["root", "panel-root"]], so queries of the
    // test login and of root end up under different panel users.
    std::ofstream(fixtures_ / "cpapi/dblogin-cplogin-pairs.json")
        << R"([[")" << options_.user << R"(", "panel1"], ["root", "panel-root"]])";
  }
  void TearDown() override {
    // The path is still empty when SetUp ended early, as TearDown runs even then.
    if (!root_.empty()) fs::remove_all(root_);
  }
  void db_access(const std::string& reply) { std::ofstream(fixtures_ / "cpapi/db-access.json") << reply; }

  // Runs `statement` on a second connection and takes snapshots until a
  // row of `panel` shows it, then stops it; returns the rows seen.
  std::vector<QueryRow> snapshot_while_running(const std::string& statement, const std::string& panel,
                                               MySqlSnapshotState& state) {
    auto sleeper = open_mysql_connection(options_, std::chrono::seconds(5));
    EXPECT_TRUE(sleeper.ok()) << sleeper.error().text;
    // Leaving is still simple here, since no thread has been started that would need joining.
    if (!sleeper.ok()) return {};
    // The id has to be read before the thread takes over this connection, which can carry only one
    // statement at a time. The cast turns the unsigned id into a signed integer, as read from
    // int_value.
    auto id = sleeper.value()->query("SELECT CAST(CONNECTION_ID() AS SIGNED)", {});
    EXPECT_TRUE(id.ok());
    const int64_t sleeper_id = id.value().rows.at(0).at(0).int_value;
    // Sent as a plain statement, so the server lists it as a "Query".
    std::thread sleeping([&] { (void)sleeper.value()->control(statement.c_str()); });

    CpapiClient client(real_helper_runner(), real_clock(),
                       (root_ / "usr/share/tessorim3/scripts/tessorim-cpapi-helper").string());
    MySqlSnapshotSource source;
    source.cpapi = &client;
    source.socket_candidates = {socket_};
    // The socket of the test server is expected to belong to the user running the tests, so that
    // uid is accepted as its owner.
    source.socket_owners = {::getuid()};
    std::vector<QueryRow> seen;
    // The thread may not have sent its statement yet, so an empty result is tried again. Fifty
    // attempts with pauses of 100 ms wait about five seconds, well within the 30 seconds the
    // statements sleep.
    for (int attempt = 0; attempt < 50 && seen.empty(); ++attempt) {
      const auto result = mysql_processlist_snapshot(state, source);
      if (auto it = result.find(panel); it != result.end())
        for (const auto& row : it->second)
          if (row.size() == 3 && row[2] == statement) seen.push_back(row);
      if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The first connection is busy with the sleeping statement, so stopping it takes another one.
    auto killer = open_mysql_connection(options_, std::chrono::seconds(5));
    EXPECT_TRUE(killer.ok());
    const std::string kill = "KILL QUERY " + std::to_string(sleeper_id);
    auto killed = killer.value()->control(kill.c_str());
    EXPECT_TRUE(killed.ok()) << killed.error();
    // Joining before the kill would wait out the whole sleep. It must also come before the return,
    // because destroying a joinable thread ends the program and the thread still uses the first
    // connection.
    sleeping.join();
    return seen;
  }

  MysqlOptions options_;
  std::string socket_;
  fs::path root_, fixtures_;
};

TEST_F(MysqlSnapshotServer, RunningQueryIsListedUnderItsPanelLogin) {
  db_access(R"({"status": "ok", "login": ")" + options_.user + R"(", "pass": ")" + options_.password +
            R"(", "host": "localhost"})");
  MySqlSnapshotState state;
  LogCapture log;
  const auto seen = snapshot_while_running("SELECT SLEEP(30)", "panel1", state);
  // Polling stops at the first snapshot that shows the statement, and only one connection runs it,
  // hence exactly one row.
  ASSERT_EQ(seen.size(), 1u) << "the sleeping query was not listed";
  EXPECT_EQ(seen[0][0], "Query");
  EXPECT_FALSE(seen[0][1].empty());
  // The time arrives as text and must consist of digits alone.
  EXPECT_EQ(seen[0][1].find_first_not_of("0123456789"), std::string::npos) << seen[0][1];
  EXPECT_EQ(seen[0][2], "SELECT SLEEP(30)");
  // However many snapshots the polling took, the change to supported is logged once.
  EXPECT_EQ(count(log, "SQL snapshot is supported and operational"), 1u);
  EXPECT_EQ(state.support_state, SqlSupportState::Supported);
}

// No login: root, through the local socket only, where the server checks
// who we are. The statement text keeps its non-ASCII characters.
TEST_F(MysqlSnapshotServer, RootThroughTheLocalSocket) {
  db_access(R"({"status": "ok"})");
  MySqlSnapshotState state;
  // The snapshot reads as root, but the sleeping statement still runs under the test login, so it
  // is looked up under panel1 and not panel-root.
  const auto seen = snapshot_while_running("SELECT SLEEP(30) /* caf\xC3\xA9 */", "panel1", state);
  ASSERT_EQ(seen.size(), 1u) << "the sleeping query was not listed";
  EXPECT_EQ(seen[0][2], "SELECT SLEEP(30) /* caf\xC3\xA9 */");
}

}  // namespace
}  // namespace tessorim
