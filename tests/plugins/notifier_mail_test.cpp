// The notification e-mail: mailbox parsing, composition as Python's email
// package reads it back, delivery to a real SMTP server on loopback, and
// the sendmail fallback with its failures and limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "core/db_url.hpp"
#include "plugins/notifier/mail_delivery.hpp"
#include "plugins/notifier/mail_message.hpp"
#include "plugins/notifier/sendmail_pipe.hpp"
#include "plugins/notifier/template_lookup.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/smtp_peer.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::mail_header;
using testing::read_mail;
using testing::slurp;
using testing::SmtpPeer;

// The daemon ignores SIGPIPE; so does this binary, whose children stop
// reading on purpose.
const bool kSigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Gives each bare line feed a carriage return and leaves existing pairs alone: "a\nb\r\nc" becomes
// "a\r\nb\r\nc". The test for i == 0 keeps a leading line feed from reading before the start of
// the text.
std::string crlf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// A loopback port nothing listens on.
uint16_t closed_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The zeroed address leaves the port at 0, which asks the system to pick a free one; getsockname
  // then tells which it was. The socket is bound but does not listen, and it is closed before the
  // port is handed out, so a connection to it is refused.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The defaults of 60 seconds are far above what a working delivery needs. Tests that measure a
// time-out pass a short one for the route they stall.
MailDeliverySettings settings_for(uint16_t port, int smtp_secs = 60, int sendmail_secs = 60) {
  MailDeliverySettings s;
  s.smtp.host = "127.0.0.1";
  s.smtp.port = port;
  s.smtp.timeout = std::chrono::seconds(smtp_secs);
  s.sendmail_limit = std::chrono::seconds(sendmail_secs);
  return s;
}

// A failed composition is recorded as a test failure, but the helper still returns an empty
// message, since reading the value of a failed result is not allowed.
ComposedMessage compose(const std::string& text, const std::optional<std::string>& html = std::nullopt) {
  auto m = compose_message(Mailbox{"", "from@example.com"}, {Mailbox{"", "to@example.com"}}, "Subject", text, html);
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : ComposedMessage{};
}

TEST(MailAddresses, OnlyWholeSingleMailboxesParse) {
  // Quotes around a display name are removed, and they protect what is inside: the comma in "Doe,
  // J" does not split the entry and the > in "a>b" does not end an address. Raw UTF-8 names are
  // accepted.
  const std::pair<const char*, Mailbox> good[] = {
      {"a@x", {"", "a@x"}},
      {"<a@x>", {"", "a@x"}},
      {"Foo Bar <foo@bar.com>", {"Foo Bar", "foo@bar.com"}},
      {"\"Doe, J\" <j@x.org>", {"Doe, J", "j@x.org"}},
      {"Jörg <j@x.de>", {"Jörg", "j@x.de"}},
      {"\"a>b\" <x@y.org>", {"a>b", "x@y.org"}},
  };
  for (const auto& [text, box] : good) EXPECT_EQ(parse_mailbox(text), box) << text;
  // An entry must be one mailbox from end to end; nothing is cut off to rescue a valid beginning.
  // Lists, a group such as "team: a@x;" and control characters are refused. So is an encoded name
  // whose =0D=0A decodes to a line break, and an address with the byte 0xFF, which is not valid
  // UTF-8.
  const char* bad[] = {"bad@@", "bad", "a>", "a@x>", "<<a@x>", "<a@x>>", "a@x, b>",
                       // What the mail library reads as a@x after dropping the rest.
                       "a@x b>", "a@x;", "a@x\"", "a@x)", "a@x]", "a@x@y", "a@x.", "a@x, ", "Foo <a@x> <b@y>", "", "@x", "a@", "a@x b@y", "a@x, b@y", "team: a@x;", "<a@x", "a b@x",
                       "x@y\r\nBcc: z@w", "a@x\n", "=?utf-8?q?A=0D=0AX-Evil=3A_1?= <a@x>", "a\t<a@x>", "Foo\r <a@x>", "a@x\x7f", "\xff@x"};
  for (const char* text : bad) EXPECT_EQ(parse_mailbox(text), std::nullopt) << text;
}

TEST(MailAddresses, SenderIsTheFirstEntryThatParsesElseTheHostAddress) {
  const std::string host_address = "tessorim@" + hostname_or_localhost();
  // The setting is split at commas and the entries are tried in order. In the last row the second
  // entry is dropped whole because of its line break, not shortened to x@y, so the host address is
  // used.
  const std::pair<const char*, Mailbox> cases[] = {
      {"bad, ok@x", {"", "ok@x"}},
      {"Ops <ops@x>, other@y", {"Ops", "ops@x"}},
      {"", {"", host_address}},
      {" , ,", {"", host_address}},
      {"bad@@, x@y\nBcc: z@w", {"", host_address}},
  };
  for (const auto& [setting, box] : cases) EXPECT_EQ(sender_address(setting), box) << setting;
}

TEST(MailAddresses, RecipientsThatDoNotParseAreSkippedWithAWarning) {
  LogCapture logs;
  // One bad entry does not fail the list; an error is returned when no entry at all is left, as in
  // the table below.
  auto to = parse_recipients("a@x, bad@@");
  ASSERT_TRUE(to.ok());
  EXPECT_EQ(*to, std::vector<Mailbox>{(Mailbox{"", "a@x"})});
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].target, "tessorim_plugins::notifiers");
  EXPECT_EQ(records[0].message, "StatsNotifier: skipping unparseable recipient address");
  // The field holds the address in quotes, so the quotes are part of the expected value.
  EXPECT_EQ(LogCapture::field(records[0], "address"), "\"bad@@\"");

  // The error repeats the whole setting in quotes, with quotes, backslashes and line breaks
  // escaped. A setting with a line break therefore still gives a one-line message.
  const std::pair<const char*, const char*> none[] = {
      {",  ,", "no valid recipient address in \",  ,\""},
      {"", "no valid recipient address in \"\""},
      {"x@y\r\nBcc: z@w", "no valid recipient address in \"x@y\\r\\nBcc: z@w\""},
      {"say \"hi\"\\", "no valid recipient address in \"say \\\"hi\\\"\\\\\""},
  };
  for (const auto& [text, error] : none) {
    auto r = parse_recipients(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error);
  }
}

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time apart.
    root_ = fs::temp_directory_path() / ("tessorim-mail-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left behind; old call directories
    // would spoil the counting.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TESSORIM_ROOT");
    fs::remove_all(root_);
  }

  // Places the stand-in at $TESSORIM_ROOT/usr/sbin/sendmail in this mode.
  void install_sendmail(const std::string& mode = "ok") {
    fs::create_directories(root_ / "usr/sbin");
    fs::create_directories(root_ / "fake-sendmail");
    // A test may install several times to change the mode, so an existing copy is overwritten. The
    // recorded calls are not cleared, and their numbers run on across installs.
    fs::copy_file(testing::testing_dir() / "sendmail" / "fake-sendmail", root_ / "usr/sbin/sendmail",
                  fs::copy_options::overwrite_existing);
    std::ofstream(root_ / "fake-sendmail/mode") << mode << "\n";
  }
  fs::path call(int n) const { return root_ / "fake-sendmail/calls" / std::to_string(n); }
  // Calls are numbered from 1 without gaps, so the count ends at the first number that has no
  // directory. The result is also the number of the latest call.
  int calls() const {
    int n = 0;
    while (fs::exists(call(n + 1))) ++n;
    return n;
  }
  // True when none of the pids the stand-in recorded is still running
  // (an unreaped zombie has ended).
  // A SIGKILL takes effect shortly after kill() returns, so the check
  // looks a few times before it gives up.
  bool recorded_processes_gone(int n) const {
    // 100 looks 20 ms apart give the processes about two seconds to disappear.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (recorded_processes_ended(n)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool recorded_processes_ended(int n) const {
    std::ifstream in(call(n) / "pids");
    int count = 0;
    for (pid_t pid; in >> pid; ++count) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      // No stat entry under /proc means that the process is gone, so it counts as ended.
      if (!std::getline(stat, line)) continue;
      // The second field of the stat line is the command name in parentheses, which may itself
      // contain blanks or a closing parenthesis. The search therefore starts from the end; the
      // state letter stands two characters after the last parenthesis, as in "12 (a) b) Z 1".
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') return false;
    }
    // An empty or missing pid list must not pass as proof that the processes ended.
    return count > 0;
  }

  fs::path root_;
};

TEST_F(MailTest, MultipartMessageArrivesAsComposed) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  ::unsetenv("TESSORIM_ROOT");
  const std::string base = std::string(std::getenv("TESSORIM_SOURCE_DIR")) + "/data/emails";
  const json context = {{"TONAME", "Admin"}, {"PERIOD", "12 hour(s)"}, {"HOSTNAME", "host1"},
                        {"STATS", "UID     CPU Faults\n1001    5"},
                        {"STATS_HTML", "<table border=\"1\"><tr><td>1001</td></tr></table>"}};
  const auto text = render_template(base, "en_US", "admin_notify.txt", context, false);
  const auto html = render_template(base, "en_US", "admin_notify.html", context, false);
  ASSERT_TRUE(text && html);
  // Neither ASCII nor short, so it has to be encoded and folded over several header lines, and it
  // must still read back as exactly this string.
  const std::string subject = "Ressourcen-Warnung für Müller — 100 % ✓ and a long tail of words to fold the line";

  LocalMailTransport transport(settings_for(peer.port()));
  auto sent = build_message(transport, "Notifier Ops <ops@example.com>", "Ann Ü <ann@example.com>, bob@example.org",
                            subject, *text, *html);
  ASSERT_TRUE(sent.ok()) << sent.error();
  const auto stored = peer.messages();
  ASSERT_EQ(stored.size(), 1u);
  // The envelope carries bare addresses; the display names belong to the From and To headers
  // checked below.
  EXPECT_EQ(stored[0].envelope.at("mail_from"), "ops@example.com");
  EXPECT_EQ(stored[0].envelope.at("rcpt_tos"), json::array({"ann@example.com", "bob@example.org"}));
  EXPECT_EQ(stored[0].envelope.at("helo"), smtp_greeting_name());

  const json mail = read_mail(stored[0].file);
  EXPECT_TRUE(mail.at("crlf_lines").get<bool>());
  EXPECT_EQ(mail_header(mail, "From"), "Notifier Ops <ops@example.com>");
  EXPECT_EQ(mail_header(mail, "To"), "Ann Ü <ann@example.com>, bob@example.org");
  EXPECT_EQ(mail_header(mail, "Subject"), subject);
  EXPECT_NE(mail_header(mail, "Date"), "");
  // The identifier is 36 letters or digits, then @ and the host name. The inner replacement puts a
  // backslash before special characters, so host.example becomes host\.example and its dot matches
  // a dot and nothing else.
  EXPECT_TRUE(std::regex_match(mail_header(mail, "Message-ID"),
                               std::regex("<[A-Za-z0-9]{36}@" + std::regex_replace(hostname_or_localhost(),
                                                                                  std::regex(R"([.\\^$|()\[\]{}*+?])"),
                                                                                  R"(\$&)") +
                                          ">")))
      << mail_header(mail, "Message-ID");
  EXPECT_EQ(mail_header(mail, "MIME-Version"), "1.0");
  EXPECT_EQ(mail.at("content_type"), "multipart/alternative");
  const auto& parts = mail.at("parts");
  ASSERT_EQ(parts.size(), 2u);
  // The order matters: in multipart/alternative the last part is the preferred one, so the HTML
  // has to follow the plain text.
  EXPECT_EQ(parts[0].at("type"), "text/plain");
  EXPECT_EQ(parts[1].at("type"), "text/html");
  for (const auto& p : parts) EXPECT_EQ(p.at("charset"), "utf-8");
  // The templates use bare line feeds while mail lines end in CRLF, so the expected body is
  // converted before the comparison.
  EXPECT_EQ(parts[0].at("body"), crlf(*text));
  EXPECT_EQ(parts[1].at("body"), crlf(*html));
  EXPECT_NE(stored[0].bytes.find("boundary="), std::string::npos);
  EXPECT_TRUE(std::regex_search(stored[0].bytes, std::regex("boundary=\"?[A-Za-z0-9]{40}\"?\r\n")));
}

TEST_F(MailTest, BodiesThatNeedEncodingArriveIntact) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  LocalMailTransport transport(settings_for(peer.port()));
  // 1200 characters are more than the 998 that a mail line may have, so this line cannot travel as
  // it is.
  const std::string long_line(1200, 'x');
  // Each body has something that transport could damage: a line with a single dot, which ends the
  // message in SMTP unless it is escaped, a line that is too long, characters outside ASCII,
  // blanks at a line's end, or a line starting with "From ". The second is the harmless one for
  // comparison.
  const std::string bodies[] = {
      "first\n.\n" + long_line + "\n..\nlast",
      "plain ascii\nshort lines\n",
      "Grüße\n.\nÜ\n",
      "trailing blanks   \n\ttab\nFrom the start\n",
  };
  // Each body is sent twice, first as multipart and then as text only. Message i therefore carries
  // bodies[i / 2], and an even i is the multipart form. The checks below rely on this order; index
  // 3, for instance, is the text-only form of the plain ASCII body.
  for (const auto& body : bodies) {
    auto sent = build_message(transport, "", "to@example.com", "s", body, "<p>" + body + "</p>");
    ASSERT_TRUE(sent.ok()) << sent.error();
    auto sent_text = build_text_message(transport, "", "to@example.com", "s", body);
    ASSERT_TRUE(sent_text.ok()) << sent_text.error();
  }
  const auto stored = peer.messages();
  ASSERT_EQ(stored.size(), 2 * std::size(bodies));
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& body = bodies[i / 2];
    const json mail = read_mail(stored[i].file);
    EXPECT_TRUE(mail.at("crlf_lines").get<bool>());
    EXPECT_EQ(mail_header(mail, "MIME-Version"), "1.0");
    // The sender setting was empty, so the host address stands in.
    EXPECT_EQ(mail_header(mail, "From"), "tessorim@" + hostname_or_localhost());
    const auto& parts = mail.at("parts");
    if (i % 2 == 0) {
      ASSERT_EQ(parts.size(), 2u);
      EXPECT_EQ(parts[1].at("body"), crlf("<p>" + body + "</p>"));
    } else {
      // The text-only form: one text/plain body on the message itself.
      EXPECT_FALSE(mail.at("multipart").get<bool>());
      EXPECT_EQ(mail.at("content_type"), "text/plain");
      ASSERT_EQ(parts.size(), 1u);
    }
    EXPECT_EQ(parts[0].at("type"), "text/plain");
    EXPECT_EQ(parts[0].at("charset"), "utf-8");
    // Compares with JSON null: the part must name its transfer encoding.
    EXPECT_NE(parts[0].at("encoding"), nullptr);
    // A message ends with a line break, so a text-only body without a last
    // one gains it; inside a multipart the line break belongs to the boundary.
    const std::string got = parts[0].at("body");
    // Applies to the first body alone, the one without a final line feed, in its text-only form at
    // i = 1.
    if (i % 2 == 1 && body.back() != '\n' && got == crlf(body) + "\r\n") continue;
    EXPECT_EQ(got, crlf(body));
  }
  // ASCII with short lines stays readable as 7bit.
  EXPECT_EQ(read_mail(stored[3].file).at("parts")[0].at("encoding"), "7bit");
}

TEST_F(MailTest, NoHeaderTakesALineBreakFromOutside) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  LocalMailTransport transport(settings_for(peer.port()));
  // Unlike addresses, which are dropped when they contain a line break, the subject is kept whole.
  // It is encoded so that its line breaks cannot start a header of their own.
  const std::string subject = "Faults\r\nBcc: evil@example.com\nX-Injected: yes";
  auto sent = build_text_message(transport, "Ops <ops@x.org>\r\nBcc: evil@example.com, ops2@x.org",
                                 "to@example.com, x@y\r\nBcc: z@w, =?utf-8?q?Ann=0D=0AX-Injected=3A_yes?= <ann@x.org>",
                                 subject, "body");
  ASSERT_TRUE(sent.ok()) << sent.error();
  const auto stored = peer.messages();
  ASSERT_EQ(stored.size(), 1u);
  // The encoded display name decodes to a line break, so Ann is skipped too.
  EXPECT_EQ(stored[0].envelope.at("rcpt_tos"), json::array({"to@example.com"}));
  EXPECT_EQ(stored[0].envelope.at("mail_from"), "ops2@x.org");
  const json mail = read_mail(stored[0].file);
  // Looks at the headers as a mail reader parses them, while the search in the raw bytes further
  // down covers the head as it was sent.
  for (const auto& h : mail.at("headers")) {
    EXPECT_NE(h.at(0), "Bcc");
    EXPECT_NE(h.at(0), "X-Injected");
  }
  EXPECT_EQ(mail_header(mail, "Subject"), subject);
  // The head ends at the first empty line; the body is left out of the search.
  const std::string head = stored[0].bytes.substr(0, stored[0].bytes.find("\r\n\r\n"));
  EXPECT_EQ(head.find("\r\nBcc"), std::string::npos) << head;
  // The subject must begin as an encoded word; the charset and the Q or B for the encoding may be
  // in either case.
  EXPECT_TRUE(std::regex_search(head, std::regex("\r\nSubject: =\\?[Uu][Tt][Ff]-8\\?[QqBb]\\?")));
}

TEST_F(MailTest, WithoutAListenerSendmailGetsTheSameBytes) {
  install_sendmail();
  // The line with a single dot makes this body sensitive to the route: SMTP doubles a leading dot,
  // sendmail must receive it unchanged.
  const ComposedMessage message = compose("hello\n.\nworld\n", std::string("<p>hello</p>"));
  LogCapture logs;
  auto sent = send_mail(message, settings_for(closed_port()));
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_EQ(calls(), 1);
  // With -t sendmail takes the recipients from the message's headers, and -oi keeps a line with a
  // single dot from ending the input.
  EXPECT_EQ(json::parse(slurp(call(1) / "argv.json")), json::array({"-t", "-oi"}));
  EXPECT_EQ(slurp(call(1) / "input"), message.bytes);
  const auto r = logs.find("SMTP delivery failed; delivered via /usr/sbin/sendmail fallback");
  ASSERT_NE(r, nullptr);
  // A delivery rescued by the fallback counts as a success, so the reason is logged at debug
  // level, with the SMTP error in a field of its own.
  EXPECT_EQ(r->level, LogLevel::Debug);
  EXPECT_EQ(r->target, "tessorim_plugins::notifiers");
  EXPECT_NE(LogCapture::field(*r, "smtp_error"), "");
}

TEST_F(MailTest, RefusedRecipientsAndAStallingServerFallBackToSendmail) {
  install_sendmail();
  const ComposedMessage message = compose("hello");
  {
    SmtpPeer refusing("refusing");
    ASSERT_TRUE(refusing.running());
    LogCapture logs;
    ASSERT_TRUE(send_mail(message, settings_for(refusing.port())).ok());
    const auto r = logs.find("SMTP delivery failed; delivered via /usr/sbin/sendmail fallback");
    ASSERT_NE(r, nullptr);
    // 550 is the SMTP reply for a refused mailbox; the server's answer has to reach the log and
    // not be replaced by a general text.
    EXPECT_NE(LogCapture::field(*r, "smtp_error").find("550"), std::string::npos) << LogCapture::field(*r, "smtp_error");
  }
  {
    SmtpPeer stalling("stalling");
    ASSERT_TRUE(stalling.running());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_mail(message, settings_for(stalling.port(), 2)).ok());
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound proves that the 2 seconds were waited out and the delivery did not fail
    // earlier for another reason; 100 ms are left for timer tolerance. The upper bound is generous
    // for slow machines.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  // One fallback for each of the two servers above.
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(slurp(call(2) / "input"), message.bytes);
}

// A server that stops reading in the middle of the message must not hold
// the delivery for ever: the exchange is given up at the SMTP time-out
// and the mail goes out through sendmail instead.
TEST_F(MailTest, ServerThatStopsReadingTheMessageFallsBackToSendmail) {
  install_sendmail();
  SmtpPeer peer("stops-reading");
  ASSERT_TRUE(peer.running());
  // Short lines, so the body goes out as it is: 16 MB, far beyond what
  // the socket buffers between client and server hold.
  std::string body;
  // 200000 lines of 80 bytes, line feed included, make 16,000,000 bytes.
  for (int i = 0; i < 200000; ++i) body += std::string(79, 'y') + "\n";
  const ComposedMessage message = compose(body);
  // The 2 seconds apply to SMTP; the sendmail route keeps its 60.
  MailDeliverySettings s = settings_for(peer.port(), 2);
  // Only keeps a delivery that never ends from hanging the test: the
  // flag turns it into the abandoned error, which fails below.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  s.abandon = flag;
  std::atomic<bool> finished{false};
  std::thread guard([&] {
    // 600 naps of 100 ms let the guard wait up to a minute, and it ends early once the delivery is
    // finished. It then sets the flag in either case, which no longer matters to a delivery that
    // has returned.
    for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag->store(true);
  });
  LogCapture logs;
  auto sent = send_mail(message, s);
  finished = true;
  // The thread is joined before the first assertion that can leave the test, because destroying a
  // thread that is still joinable ends the program.
  guard.join();
  // Makes sure the server stalled while the message was being sent and the delivery did not fail
  // in an earlier step.
  EXPECT_TRUE(peer.data_reached());
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_EQ(calls(), 1);
  EXPECT_EQ(slurp(call(1) / "input"), message.bytes);
  EXPECT_NE(logs.find("SMTP delivery failed; delivered via /usr/sbin/sendmail fallback"), nullptr);
}

TEST_F(MailTest, BothRoutesFailingGiveOneErrorText) {
  const ComposedMessage message = compose("hello");
  auto sent = send_mail(message, settings_for(closed_port()));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().rfind("smtp: ", 0), 0u) << sent.error();
  const std::string tail = "; sendmail (/usr/sbin/sendmail): /usr/sbin/sendmail not available";
  // Without this check a shorter error would make the subtraction below wrap around. The text
  // between the "smtp: " prefix and this tail is the connection error and is not compared.
  ASSERT_GE(sent.error().size(), tail.size());
  EXPECT_EQ(sent.error().substr(sent.error().size() - tail.size()), tail);

  // The blanks around boom and the line end are expected to be trimmed from the reported text.
  install_sendmail("exit 1  boom \n");
  sent = send_mail(message, settings_for(closed_port()));
  ASSERT_FALSE(sent.ok());
  const std::string exited = "; sendmail (/usr/sbin/sendmail): /usr/sbin/sendmail exited with exit status: 1: boom";
  ASSERT_GE(sent.error().size(), exited.size());
  EXPECT_EQ(sent.error().substr(sent.error().size() - exited.size()), exited) << sent.error();
}

TEST_F(MailTest, SendmailOutcomes) {
  const std::string small = compose("hello").bytes;
  // More than a pipe holds, so a child that does not read blocks the writer.
  const std::string big = compose(std::string(1 << 20, 'y')).bytes;
  struct Case {
    const char* mode;
    const std::string* bytes;
    const char* error;  // "" for success
  } cases[] = {
      {"ok", &small, ""},
      {"chatty", &small, ""},
      {"exit 75 temporary failure", &small, "/usr/sbin/sendmail exited with exit status: 75: temporary failure"},
      {"exit 0", &big, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    install_sendmail(c.mode);
    auto r = sendmail_send(*c.bytes, std::chrono::seconds(60));
    if (c.error[0] == '\0') {
      EXPECT_TRUE(r.ok()) << r.error();
      // The count of calls is at the same time the number of the newest one, so this reads the
      // input of the run just made.
      EXPECT_EQ(slurp(call(calls()) / "input"), *c.bytes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(MailTest, SendmailThatDoesNotFinishIsKilledWithItsGroupAtTheLimit) {
  const std::string small = compose("hello").bytes;
  const std::string big = compose(std::string(1 << 20, 'y')).bytes;
  struct Case {
    const char* mode;
    const std::string* bytes;
  } cases[] = {
      {"hang", &small},
      {"no-read", &big},
      {"grandchild", &big},
      {"grandchild", &small},
      {"orphan", &big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.bytes == &big ? " big" : " small"));
    install_sendmail(c.mode);
    // Call numbers run on through the table, so the run of this row is number before + 1.
    const int before = calls();
    const auto started = std::chrono::steady_clock::now();
    auto r = sendmail_send(*c.bytes, std::chrono::seconds(1));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "/usr/sbin/sendmail timed out after 1s");
    // Leaves four seconds beyond the limit for killing and reaping; a send that waited for a
    // surviving process would exceed it.
    EXPECT_LT(took, std::chrono::seconds(5));
    ASSERT_EQ(calls(), before + 1);
    // The pid list is read from this run's own call directory, so leftovers of an earlier row
    // cannot hide a process that is still alive.
    EXPECT_TRUE(recorded_processes_gone(before + 1));
  }
}

// A run given up at shutdown: the flag ends a delivery stalled on either
// route long before its time-outs, and a later one fails at once.
TEST_F(MailTest, AbandonEndsAStalledDeliveryOnEitherRoute) {
  // The program is installed for both rows. That gives the zero calls of the first row their
  // meaning: after an abandoned SMTP exchange the fallback was there and was not tried.
  install_sendmail("hang");
  const ComposedMessage message = compose("hello");
  SmtpPeer stalling("stalling");
  ASSERT_TRUE(stalling.running());
  struct Case {
    const char* what;
    std::function<MailResult(const std::shared_ptr<std::atomic<bool>>&)> send;
    std::string error;
    // The number of new sendmail runs expected from this row.
    int sendmail_calls;
  } cases[] = {
      {"smtp stalled",
       [&](const std::shared_ptr<std::atomic<bool>>& flag) {
         MailDeliverySettings s = settings_for(stalling.port());
         s.abandon = flag;
         return send_mail(message, s);
       },
       kMailAbandoned, 0},
      {"sendmail hanging",
       [&](const std::shared_ptr<std::atomic<bool>>& flag) {
         // Here the flag is passed as a raw pointer; the loop's shared pointer keeps it alive
         // until the call has returned.
         return sendmail_send(message.bytes, std::chrono::seconds(60), flag.get());
       },
       "/usr/sbin/sendmail abandoned at shutdown", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = calls();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Set early or late, the outcome is the same; only the wait differs.
    std::thread stopper([flag] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      flag->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = c.send(flag);
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before the assertions, because a failing ASSERT leaves the test and the thread must
    // not be joinable then.
    stopper.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // 30 seconds is half of the 60 seconds that both routes have as their limit, so staying below
    // it shows that the flag ended the wait.
    EXPECT_LT(took, std::chrono::seconds(30)) << "the delivery waited out its time-out";
    EXPECT_EQ(calls(), before + c.sendmail_calls);
    if (c.sendmail_calls > 0) {
      EXPECT_TRUE(recorded_processes_gone(before + 1));
    }
    // Once set, the next delivery does not even try.
    MailDeliverySettings s = settings_for(stalling.port());
    s.abandon = flag;
    auto again = send_mail(message, s);
    ASSERT_FALSE(again.ok());
    // The answer is the plain abandoned text for both rows, and the call count stays where it was,
    // so neither the server's time-out nor the fallback comes into play.
    EXPECT_EQ(again.error(), kMailAbandoned);
    EXPECT_EQ(calls(), before + c.sendmail_calls);
  }
}

TEST_F(MailTest, SendmailThatCannotStartIsReported) {
  // The file exists but has no execute bit, so starting it fails even for root. The expected error
  // carries the system's reason and differs from the "not available" of a missing program.
  fs::create_directories(root_ / "usr/sbin");
  std::ofstream(root_ / "usr/sbin/sendmail") << "not a program\n";
  ::chmod((root_ / "usr/sbin/sendmail").c_str(), 0644);
  auto r = sendmail_send("x", std::chrono::seconds(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "spawn /usr/sbin/sendmail: Permission denied (os error 13)");
}

}  // namespace
}  // namespace tessorim
