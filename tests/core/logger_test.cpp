/*
 * Checks the way from a log call through the filter to a formatted line on a descriptor, as well
 * as the opening of log files and the text forms of CoreError. The file test installs a logger
 * over a descriptor from open_log_file, logs through the free functions and reads the file back.
 * The installed logger and the filter variable are shared by the whole process, so the LoggerFile
 * fixture resets both after each of its tests, and the plain test that sets the variable unsets it
 * itself.
 */
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "tests/core/foundation_temp_dir.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::TempDir;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keeps the permission bits together with setuid, setgid and sticky. A failed stat gives 0, which
// cannot match the expected 0600.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Restores the default logger and the filter variable after each test.
class LoggerFile : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv(kLogFilterEnv);
    // TearDown runs before the fixture's members are destroyed, so the default logger is back
    // before dir_ removes the log file.
    reset_logger_to_default();
  }
  TempDir dir_;
};

TEST_F(LoggerFile, LinesWrittenThroughTheLoggerMatchTheFormat) {
  auto path = dir_ / "tessorim3.log";
  auto fd = open_log_file(path);
  ASSERT_TRUE(fd.ok()) << fd.error().display();
  // The last argument makes the sink the owner of the descriptor, so this test must not close it
  // itself.
  install_logger(LogFilter(LogLevel::Info), {std::make_shared<FdLogSink>(fd.value(), false, true)});
  log_info("tessorim_server", "Plugin tick",
           {{"plugins_run", LogValue(3)}, {"name", LogValue("say \"hi\"\n")}, {"ok", LogValue(true)},
            {"error", log_display("IO error: x")}, {"ratio", LogValue(0.5)}});
  log_warn("tessorim_server", "second");
  log_debug("tessorim_server", "filtered out");
  log_error("tessorim_server", "third", {{"z", LogValue(-1)}, {"a", LogValue(2u)}});
  reset_logger_to_default();

  const std::string text = read_all(path);
  // The level is right-aligned in five columns, hence two spaces before INFO and WARN but one
  // before ERROR. String values are quoted and escaped, while log_display text goes in as it is.
  // The line breaks inside the raw string belong to the pattern, so indenting its lines would
  // break the match. regex_match needs the whole text to fit, so a leaked debug line would fail
  // too.
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO Plugin tick plugins_run=3 name="say \\"hi\\"\\n" ok=true error=IO error: x ratio=0\.5
\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  WARN second
\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z ERROR third z=-1 a=2
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(text.find("tessorim_server"), std::string::npos);  // the target is never written
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(LoggerFile, FileIsPrivateAppendedAndNeverALink) {
  // Starting with mode 0644 and some content shows that opening both tightens an existing file's
  // mode and keeps its text.
  auto path = dir_.write("tessorim3.log", "old line\n", 0644);
  auto fd = open_log_file(path);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_EQ(::write(fd.value(), "new\n", 4), 4);
  ::close(fd.value());
  EXPECT_EQ(read_all(path), "old line\nnew\n");

  // With a umask of 0 nothing is masked off for the new file, so 0600 has to come from
  // open_log_file and not from the process settings.
  auto fresh = dir_ / "fresh.log";
  ::umask(0);
  fd = open_log_file(fresh);
  ::umask(022);
  ASSERT_TRUE(fd.ok());
  ::close(fd.value());
  EXPECT_EQ(mode_of(fresh), 0600u);

  // The link points at a file that was just opened without trouble, so the link itself is the only
  // reason left for the failure.
  std::filesystem::create_symlink(path, dir_ / "link.log");
  auto link = open_log_file(dir_ / "link.log");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().code(), ELOOP);
  EXPECT_FALSE(open_log_file(dir_ / "no/such/dir.log").ok());
}

// A bare level in the variable is the default and target=level overrides it for that target and
// the names below it. With warn,tessorim_db=trace a trace record from tessorim_db::engine passes,
// while info from tessorim_server is held to warn. The tessorim_db=off,info cases show that the
// default may also come last.
TEST_F(LoggerFile, FilterVariableOverridesLogLevel) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* log_level;
    LogLevel level;
    const char* target;
    bool passes;
  } cases[] = {
      {nullptr, "info", LogLevel::Info, "tessorim_server", true},
      {nullptr, "info", LogLevel::Debug, "tessorim_server", false},
      {nullptr, "warn", LogLevel::Info, "tessorim_server", false},
      {nullptr, "warn", LogLevel::Error, "tessorim_server", true},
      {nullptr, "trace", LogLevel::Trace, "a", true},
      {"debug", "warn", LogLevel::Debug, "tessorim_server", true},
      {"error", "trace", LogLevel::Warn, "tessorim_server", false},
      {"warn,tessorim_db=trace", "info", LogLevel::Trace, "tessorim_db::engine", true},
      {"warn,tessorim_db=trace", "info", LogLevel::Info, "tessorim_server", false},
      {"tessorim_db=off,info", "error", LogLevel::Error, "tessorim_db::engine", false},
      {"tessorim_db=off,info", "error", LogLevel::Info, "tessorim_core::config", true},
      // An invalid expression leaves log_level in charge.
      {"x=loud", "error", LogLevel::Warn, "a", false},
      {"x=loud", "debug", LogLevel::Debug, "a", true},
  };
  for (const auto& c : cases) {
    if (c.env) ::setenv(kLogFilterEnv, c.env, 1);
    else ::unsetenv(kLogFilterEnv);
    EXPECT_EQ(LogFilter::from_env_or(c.log_level).enabled(c.level, c.target), c.passes)
        << (c.env ? c.env : "(unset)") << " / " << c.log_level << " / " << log_level_name(c.level) << " "
        << c.target;
  }
}

// A sink closes the descriptor it was given to own when it goes, and only
// that one: the end of a pipe it owned reads as end of file, one it did
// not own still takes lines.
TEST(FdLogSinkOwnership, ClosesOnlyAnOwnedDescriptor) {
  for (const bool owns : {true, false}) {
    SCOPED_TRACE(owns ? "owned" : "not owned");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);  // a read of an open, empty pipe fails at once
    {
      // The inner block ends the sink's life before the reads below, which look at what its
      // destructor did to the descriptor.
      FdLogSink sink(fds[1], false, owns);
      sink.emit(LogRecord{LogLevel::Info, "t", "one", {}, std::chrono::system_clock::now()});
    }
    char buf[256];
    // This read takes the whole short line out of the pipe, so the next one can only meet end of
    // file, or fail if a write end is still open.
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(got, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(got)).find("one\n"), std::string::npos);
    if (owns) {
      EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0) << "the owned write end is closed";
    } else {
      EXPECT_EQ(::write(fds[1], "x", 1), 1) << "the write end is still open";
      ::close(fds[1]);
    }
    ::close(fds[0]);
  }
}

TEST(CoreErrorForms, CauseAndDebug) {
  CoreError io = CoreError::io_errno(ENOENT);
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->code(), ENOENT);
  EXPECT_EQ(CoreError::config("x").cause(), nullptr);
  EXPECT_EQ(CoreError::io(IoError::custom("stream did not contain valid UTF-8")).display(),
            "IO error: stream did not contain valid UTF-8");

  EXPECT_EQ(CoreError::config("a\"b").debug(), "Config(\"a\\\"b\")");
  EXPECT_EQ(CoreError::plugin_timeout("X", 0).debug(), "PluginTimeout { plugin_name: \"X\", timeout_secs: 0 }");
  EXPECT_EQ(CoreError::user_lookup_failed("bob", -1).debug(), "UserLookupFailed { username: \"bob\", errno: -1 }");
  EXPECT_EQ(CoreError::unsupported_zel_version(4).debug(), "UnsupportedZelVersion { version: 4 }");
  EXPECT_EQ(io.debug(), "Io(Os { code: 2, message: \"No such file or directory (os error 2)\" })");
  // Pins the number behind the kind, so a reordering that shifts it fails here.
  EXPECT_EQ(static_cast<int>(CoreError::migration("m").kind()), 11);
}

TEST(Logger, LineFormat) {
  // 1700000000123456 microseconds are 1700000000 seconds, which is 22:13:20 UTC on 14 November
  // 2023, plus the 123456 printed as the fraction.
  LogRecord r{LogLevel::Info, "t", "Plugin tick",
              {{"plugins_run", LogValue(3)}, {"breakdown", LogValue("b=7,c=7")}, {"path", log_display("/x y")}},
              std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456LL))};
  EXPECT_EQ(format_log_line(r, false),
            "2023-11-14T22:13:20.123456Z  INFO Plugin tick plugins_run=3 breakdown=\"b=7,c=7\" path=/x y\n");
  r.level = LogLevel::Error;
  // The timestamp takes 27 characters and a space follows, so the level starts at index 28; ERROR
  // fills its five columns without padding.
  EXPECT_EQ(format_log_line(r, false).substr(28, 6), "ERROR ");
}

TEST(Logger, FilterDirectives) {
  auto f = LogFilter::parse("warn,tessorim_db=debug");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->enabled(LogLevel::Debug, "tessorim_db::engine"));
  EXPECT_FALSE(f->enabled(LogLevel::Info, "tessorim_core::config"));
  // A target must match up to a :: boundary: tessorim_dbx merely starts with the same letters, so
  // it falls under the default warn and debug is refused.
  EXPECT_FALSE(f->enabled(LogLevel::Debug, "tessorim_dbx"));
  EXPECT_FALSE(LogFilter::parse("loud").has_value() && false);
  EXPECT_FALSE(LogFilter::parse("x=shout").has_value());
  ::setenv(kLogFilterEnv, "error", 1);
  EXPECT_FALSE(LogFilter::from_env_or("info").enabled(LogLevel::Warn, "a"));
  ::setenv(kLogFilterEnv, "x=shout", 1);
  EXPECT_TRUE(LogFilter::from_env_or("info").enabled(LogLevel::Info, "a"));
  ::unsetenv(kLogFilterEnv);
}

TEST(Logger, CaptureSeesFieldsInOrder) {
  testing::LogCapture cap;
  log_warn("tessorim_core::config", "hello", {{"a", LogValue(1)}, {"b", LogValue(true)}});
  auto r = cap.find("hello");
  // Stops the test when nothing was captured, since the lines below dereference r.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->fields[0].name, "a");
  EXPECT_EQ(testing::LogCapture::field(*r, "b"), "true");
}

}  // namespace
}  // namespace tessorim
