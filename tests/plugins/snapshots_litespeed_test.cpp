// LiteSpeed: the daemon's status account in the password file, and the
// status page asked from the stand-in server over HTTP and TLS.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "plugins/snapshots/litespeed_account.hpp"
#include "plugins/snapshots/litespeed_status.hpp"
#include "tests/support/hidden_library.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// These tests create the LiteSpeed status account, write its line into a password file, parse a
// status reply and an admin configuration, and finally request the status page from a forked
// server. The password file tests pass a path of their own, while the server tests build a host
// tree and reach it through TESSORIM_ROOT. A server test first calls start(), which writes the
// listening port into the configuration, then account(), which stores the password line, and only
// then litespeed_requests(). What the server saw is read back from its log, so a test can check
// both the answer and the credentials sent.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the tests an owner other than root, so that kept or foreign ownership shows up. The host
// must have an account of this name.
uid_t nobody_uid() { return ::getpwnam("nobody")->pw_uid; }

// EXPECT is used because ASSERT cannot return from a function that yields a value. After a failure
// the caller goes on with an empty account and its own checks fail too.
StatusCredentials credentials() {
  auto c = generate_status_password();
  EXPECT_TRUE(c.ok());
  return c.ok() ? c.value() : StatusCredentials{};
}

TEST(StatusPassword, SixteenCharactersOfTheAlphabet) {
  // Fifty passwords of sixteen characters put 800 characters to the test, so a rare one from
  // outside the alphabet has little chance of slipping by.
  for (int i = 0; i < 50; ++i) {
    const StatusCredentials c = credentials();
    EXPECT_EQ(c.user, "tessorim-admin");
    ASSERT_EQ(c.password.size(), 16u);
    for (char ch : c.password) EXPECT_NE(kStatusPasswordAlphabet.find(ch), std::string_view::npos) << c.password;
  }
  EXPECT_EQ(kStatusPasswordAlphabet.size(), 72u);
  // Only the password is set, so the expected line also pins the default user name. The text after
  // {SHA} is the Base64 of the 20-byte SHA-1 digest, which makes 28 characters with one padding
  // sign.
  StatusCredentials known;
  known.password = "password";
  EXPECT_EQ(status_password_line(known).value(), "tessorim-admin:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=");
}

// OpenSSL is loaded when the password line is first made; a host without
// it gets an error naming the library, and no line.
TEST(StatusPassword, AMissingOpensslIsAnErrorNamingIt) {
  TESSORIM_RUN_WITHOUT_LIBRARY(run, "libssl.so.3", [] {
    StatusCredentials c;
    c.password = "password";
    auto line = status_password_line(c);
    // The prefix "made " marks success, so the checks below can tell a line that was produced from
    // an error text.
    return line.ok() ? "made " + line.value() : line.error().display();
  });
  EXPECT_NE(run.text.find("the TLS library libssl.so.3 could not be loaded: "), std::string::npos) << run.text;
  EXPECT_EQ(run.text.find("made "), std::string::npos) << run.text;
}

// The Basic credentials and the password line are Base64 of RFC 4648,
// padded: its test vectors cover each length of the last group.
TEST(StatusPassword, Base64OfEveryLastGroupLength) {
  // Lengths 0 to 6 leave last groups of zero, one and two bytes. The last case needs its explicit
  // length because of the zero byte inside, and its result "/wD+" uses both characters in which
  // the standard alphabet differs from the URL-safe one.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text) << bytes;
}

// Each test gets an empty directory named after the process id, so parallel runs do not meet. The
// file itself is not created here, which lets a test begin with it missing.
class PasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessorim-htpasswd-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = dir_ / "status";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, file_;
};

TEST_F(PasswordFile, LinesReplacedOrAppended) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // "L" stands for the account's line
  };
  // Every old line of the account is replaced where it stands, and a line is appended only when
  // there was none. A missing final newline is added first, so the new line does not run on from
  // "admin:{SHA}x", and CRLF ends become LF.
  const Case cases[] = {
      {"other account", "admin:{SHA}x", "admin:{SHA}x\nL\n"},
      {"between two", "a:1\ntessorim-admin:{SHA}old\nb:2\n", "a:1\nL\nb:2\n"},
      {"two old lines", "tessorim-admin:1\nx:2\ntessorim-admin:3\n", "L\nx:2\nL\n"},
      {"CRLF", "a:1\r\nb:2\r\n", "a:1\nb:2\nL\n"},
      {"empty", "", "L\n"},
  };
  for (const auto& c : cases) {
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // the mode is set and the file is rewritten.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << c.before;
    ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    // Only root may give a file away. With nobody as owner, a rewritten file that took the owner
    // of the running process would be noticed below.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(file_.c_str(), nobody_uid(), 0), 0);
    }
    StatusCredentials cred = credentials();
    LogCapture log;
    write_status_htpasswd(cred, file_);
    std::string expected = c.after;
    expected.replace(expected.find('L'), 1, status_password_line(cred).value());
    // The Base64 digest just inserted may itself contain an L. The second replacement is therefore
    // tied to this one case and looks for an L that fills a whole line.
    if (expected.find('L') != std::string::npos && std::string(c.name) == "two old lines")
      expected.replace(expected.find("\nL\n") + 1, 1, status_password_line(cred).value());
    EXPECT_EQ(slurp(file_), expected) << c.name;
    EXPECT_FALSE(cred.unusable) << c.name;
    EXPECT_TRUE(log.contains("Password successfully changed.")) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions along with the set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, nobody_uid()) << c.name;
    }
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Three files the writer must refuse: a missing one, one with markup in it and a symbolic link.
// Each time the account is marked unusable and nothing on disk changes.
TEST_F(PasswordFile, UnusableFilesAreLeftAlone) {
  StatusCredentials missing = credentials();
  LogCapture log;
  write_status_htpasswd(missing, file_);
  EXPECT_TRUE(missing.unusable);
  EXPECT_FALSE(fs::exists(file_));
  // The message names the installed path even though another path was passed in.
  EXPECT_TRUE(log.contains("Can't change the password. Please, check the file: "
                           "'/usr/local/lsws/admin/htpasswds/status': No such file or directory (os error 2)"));

  std::ofstream(file_) << "a:<br />x\n";
  StatusCredentials warning = credentials();
  write_status_htpasswd(warning, file_);
  EXPECT_TRUE(warning.unusable);
  EXPECT_EQ(slurp(file_), "a:<br />x\n");

  const fs::path target = dir_ / "target";
  std::ofstream(target) << "a:1\n";
  // The name has to be free first, because create_symlink fails on an existing one.
  fs::remove(file_);
  fs::create_symlink(target, file_);
  StatusCredentials linked = credentials();
  write_status_htpasswd(linked, file_);
  EXPECT_TRUE(linked.unusable);
  // Both ends are checked: writing through the link would change the target, and renaming a new
  // file over it would replace the link.
  EXPECT_EQ(slurp(target), "a:1\n");
  EXPECT_TRUE(fs::is_symlink(file_));
}

TEST(StatusReport, BodyLinesAndAdminPort) {
  // The head ends at the first empty line. Lines of nothing but white space are dropped, while the
  // inner tab and the trailing space of "c " are kept.
  EXPECT_EQ(status_body_lines("HTTP/1.0 200 OK\r\nX: y\r\n\r\na\tb\r\n  \n\nc \n"),
            (std::vector<std::string>{"a\tb", "c "}));
  // Without an empty line there is no head to cut, so the whole text counts as body.
  EXPECT_EQ(status_body_lines("no head\nline"), (std::vector<std::string>{"no head", "line"}));
  // The port follows the last colon, which also works for "[::]:7080". 70800 does not fit in 16
  // bits, so that address is passed over and 7081 from the next one is taken. A port element is no
  // substitute for an address.
  const std::pair<const char*, std::optional<uint16_t>> ports[] = {
      {"<address>*:7080</address>", 7080},
      {"  <address>[::]:7080</address>\n", 7080},
      {"<address>*:70800</address>\n<address>*:7081</address>", 7081},
      {"<address>*:x</address>\n<port>1</port>", std::nullopt},
      {"<listener>\r\n <address>127.0.0.1:443</address>\r\n", 443},
  };
  for (const auto& [text, port] : ports) EXPECT_EQ(admin_port_from_config(text), port) << text;
}

// The stand-in status server on a simulated LiteSpeed host.
class StatusServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once, but TearDown still runs, with root_ empty and no server
    // started.
    if (::geteuid() != 0) GTEST_SKIP() << "the LiteSpeed host files are root's";
    root_ = fs::temp_directory_path() / ("tessorim-lsws-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "usr/local/lsws/admin/conf");
    fs::create_directories(root_ / "usr/local/lsws/admin/htpasswds");
    fs::create_directories(root_ / "tmp/lshttpd");
    // The server writes its log here, so the directory is handed to nobody for the test that runs
    // it under that account. The open modes on the root and the password file let that account
    // read them.
    fs::create_directories(root_ / "server");
    ::chmod(root_.c_str(), 0755);
    ::chown((root_ / "server").c_str(), nobody_uid(), 0);
    std::ofstream(passwords()) << "admin:{SHA}x\n";
    ::chmod(passwords().c_str(), 0644);
    std::ofstream(root_ / "tmp/lshttpd/lshttpd.pid") << "4242\n";
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
    report({line("1.25", "WWW.Site.Test", "GET /index.php HTTP/1.1"), line("3.14159", "site.test", "POST /a b c"),
            line("x", "site.test", "GET /x HTTP/1.0"), line("1", "other.test", "GET / HTTP/1.1"),
            line("1", "site.test", "GET /only-two"), "1\t2\t3\t4\t5\t6\t7\t8\tsite.test\t10\t11\t12\t13\t14"});
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("TESSORIM_ROOT");
    if (!root_.empty()) fs::remove_all(root_);
  }
  fs::path passwords() const { return root_ / "usr/local/lsws/admin/htpasswds/status"; }
  static std::string line(const std::string& secs, const std::string& vhost, const std::string& request) {
    std::string l;
    // Columns 3, 8 and 14, counted from zero, carry the values under test and the rest are fillers
    // such as "f0". A line thus begins f0, f1, f2, 1.25, f4, separated by tabs.
    for (int i = 0; i < 15; ++i) {
      const std::string f = i == 3 ? secs : i == 8 ? vhost : i == 14 ? request : "f" + std::to_string(i);
      l += (i ? "\t" : "") + f;
    }
    return l;
  }
  void report(const std::vector<std::string>& lines) {
    std::ofstream out(root_ / "server/report.txt");
    for (const auto& l : lines) out << l << "\r\n";
  }
  void admin_port(uint16_t port) {
    // The code under test is never handed the port, it has to find it in this file. Writing it
    // again replaces the old content, so a second start() leads to the new server.
    std::ofstream(root_ / "usr/local/lsws/admin/conf/admin_config.xml")
        << "<adminConfig>\n  <listener>\n    <address>*:" << port << "</address>\n  </listener>\n</adminConfig>\n";
  }
  // Starts the server (as `user` when given) and points the settings at it.
  void start(const std::string& mode, const char* user = nullptr) {
    // The pipe carries the child's standard output, on which the server prints its port as the
    // first line.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string server = std::string(std::getenv("TESSORIM_BUILD_DIR")) + "/testing/litespeed/status-server";
    pid_ = ::fork();
    // The child leaves only through exec or _exit(127), so it never runs on into the tests or
    // flushes output buffers copied from the parent.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      const std::string dir = (root_ / "server").string(), pw = passwords().string();
      // setpriv switches the user and then becomes the server by exec, so pid_ is still the
      // process that TearDown has to kill.
      if (user)
        ::execlp("setpriv", "setpriv", ("--reuid=" + std::string(user)).c_str(), "--regid=nogroup", "--clear-groups",
                 "/usr/bin/python3", server.c_str(), "--dir", dir.c_str(), "--passwords", pw.c_str(), "--mode",
                 mode.c_str(), nullptr);
      else
        ::execlp("python3", "python3", server.c_str(), "--dir", dir.c_str(), "--passwords", pw.c_str(), "--mode",
                 mode.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // Reading blocks until the server has reported its port, so no test asks too early. If exec
    // failed, the pipe closes and fgets returns null, which works only because the parent has
    // closed its own write end.
    FILE* out = ::fdopen(fds[0], "r");
    char buf[32] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, out), nullptr);
    std::fclose(out);
    port_ = static_cast<uint16_t>(std::atoi(buf));
    admin_port(port_);
  }
  // A log that does not exist gives an empty list, the same as a server that was asked nothing.
  std::vector<std::string> auth_log() const {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "server/auth.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The account's password line is written, as at start-up.
  StatusCredentials account() {
    StatusCredentials c = credentials();
    // Without a path the writer uses the installed location below TESSORIM_ROOT, which is the file
    // passwords() names.
    write_status_htpasswd(c);
    EXPECT_FALSE(c.unusable);
    return c;
  }
  fs::path root_;
  // Stays at -1 while there is no child. A test that kills the server itself must set it back, or
  // TearDown would signal a process id that may belong to another process by then.
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

TEST_F(StatusServer, PlainHttpGivesTheAccountsRows) {
  start("ok");
  StatusCredentials c = account();
  EXPECT_TRUE(litespeed_present());
  auto rows = litespeed_requests(c, {"site.test"});
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows.value().size(), 3u);
  // The columns are pid, host, method, path, protocol and seconds. 1.25 lies exactly between two
  // results and is rounded to the even digit, giving 1.2.
  EXPECT_EQ(rows.value()[0], (std::vector<std::string>{"4242", "WWW.Site.Test", "GET", "/index.php", "HTTP/1.1", "1.2"}));
  // The request is split at its first two spaces only, so "POST /a b c" leaves "b c" as the
  // protocol.
  EXPECT_EQ(rows.value()[1], (std::vector<std::string>{"4242", "site.test", "POST", "/a", "b c", "3.1"}));
  // A time that is not a number, here "x", counts as zero.
  EXPECT_EQ(rows.value()[2][5], "0.0");
  // The server accepted the password against the stored "{SHA}" line.
  const auto log = auth_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("\"http\""), std::string::npos);
  EXPECT_NE(log[0].find("Basic " + base64_encode(c.user + ":" + c.password)), std::string::npos);
}

TEST_F(StatusServer, RefusedLoginRewritesTheLineWithoutTls) {
  start("401");
  StatusCredentials c = account();
  const std::string before = slurp(passwords());
  // The file still holds the line of the earlier password, so the account in memory and the one on
  // disk now differ.
  c.password = "changed-password";  // what a restart would bring
  auto rows = litespeed_requests(c, {"site.test"});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "LiteSpeed auth failed: HTTP/1.0 401 Unauthorized");
  EXPECT_NE(slurp(passwords()), before);
  EXPECT_NE(slurp(passwords()).find(status_password_line(c).value()), std::string::npos);
  // One entry means that the rewritten line is left for a later request: this call neither tries
  // again nor turns to TLS.
  EXPECT_EQ(auth_log().size(), 1u);
}

TEST_F(StatusServer, RedirectAndResetLeadToTls) {
  for (const char* mode : {"302", "tls-only"}) {
    start(mode);
    StatusCredentials c = account();
    auto rows = litespeed_requests(c, {"site.test"});
    ASSERT_TRUE(rows.ok()) << mode << ": " << rows.error();
    EXPECT_EQ(rows.value().size(), 3u) << mode;
    const auto log = auth_log();
    ASSERT_FALSE(log.empty());
    // Only the last entry is looked at, since a plain request may have been logged before the
    // switch to TLS.
    EXPECT_NE(log.back().find("\"tls\""), std::string::npos) << mode;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // Otherwise entries from the first mode could be taken for those of the second.
    fs::remove(root_ / "server/auth.log");
  }
}

TEST_F(StatusServer, NothingListening) {
  // The server is started just to obtain a port and have it configured. Once it is killed,
  // connections there are refused.
  start("ok");
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  StatusCredentials c = account();
  auto rows = litespeed_requests(c, {"site.test"});
  ASSERT_FALSE(rows.ok());
  // Searching backwards from position 0 can match only at the start, so this compares a prefix and
  // leaves the rest of the error open.
  EXPECT_EQ(rows.error().rfind("Cannot connect to LiteSpeed WebAdmin on either HTTP or HTTPS: "
                               "TLS connect to LiteSpeed failed: Connection refused",
                               0),
            0u)
      << rows.error();
}

TEST_F(StatusServer, ForeignListenerGetsNoCredential) {
  // The server answers as in the passing tests, the difference being that its process belongs to
  // nobody instead of root.
  start("ok", "nobody");
  StatusCredentials c = account();
  auto rows = litespeed_requests(c, {"site.test"});
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().find("not to LiteSpeed"), std::string::npos) << rows.error();
  for (const auto& l : auth_log()) EXPECT_NE(l.find("\"authorization\": null"), std::string::npos) << l;
}

TEST_F(StatusServer, OverlongReplyIsRefused) {
  start("huge");
  StatusCredentials c = account();
  auto rows = litespeed_requests(c, {"site.test"});
  ASSERT_FALSE(rows.ok());
  // The limit is 16 MiB, 16 times 1024 times 1024. A longer reply is an error and is not cut down
  // to the rows that fit.
  EXPECT_EQ(rows.error(), "LiteSpeed status reply longer than 16777216 bytes");
}

TEST_F(StatusServer, PidFileMustBeLiteSpeedsOwn) {
  start("ok");
  StatusCredentials c = account();
  const fs::path pid = root_ / "tmp/lshttpd/lshttpd.pid";
  ::chown(pid.c_str(), nobody_uid(), 0);
  // The server is up and the password is right, so the pid file's owner alone decides here.
  EXPECT_FALSE(litespeed_present());
  auto rows = litespeed_requests(c, {"site.test"});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().rfind("failed to get LiteSpeed PID: cannot read LiteSpeed PID file: ", 0), 0u);
  fs::remove(pid);
  // The link leads to a file that root owns, and LiteSpeed still counts as absent.
  fs::create_symlink(passwords(), pid);
  EXPECT_FALSE(litespeed_present());
}

}  // namespace
}  // namespace tessorim
