/*
 * Pins down the text, exit statuses and identity rules that the command-line tools share, without
 * starting another program. Errors are built in memory and rendered in both forms, then outcomes
 * are finished into a string stream to check status and text together. Command lines go through a
 * small test app, and logging is checked by pointing standard output at a temporary file. The
 * remaining tests are tables over plain functions: container id arithmetic, uid map text and the
 * choice of server ID. The logging test changes the environment, standard output and the logger,
 * and puts them back.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/frame/caller_identity.hpp"
#include "cli/frame/tool_cli.hpp"
#include "cli/frame/tool_error.hpp"
#include "cli/frame/tool_outcome.hpp"
#include "cli/frame/tool_output.hpp"
#include "core/reseller_container.hpp"

namespace tessorim::cli {
namespace {

// The report numbers causes only when there is more than one. A single cause is indented by four
// spaces on each of its lines; in a numbered list the further lines of a cause line up under its
// text, so "a\nb" at index 1 gives "    1: a" and then "b" after seven spaces. The one-line form
// joins the messages with ": " and leaves line breaks inside a cause as they are.
TEST(ToolErrorForms, BothFormsByteForByte) {
  const ToolError one("Failed to load config", CoreError::config("bad line 3"));
  ToolError three = ToolError("Failed to connect to database", "connection refused").context("Failed to start");
  // Each context() call puts a new outermost message in front, so the last one added is printed
  // first and the original cause last.
  three = std::move(three).context("Chart failed");
  const ToolError plain("Either --id or --user must be specified");
  const ToolError multi_line_cause("Failed to run", std::string("first line\nsecond line"));
  ToolError numbered_multi = ToolError("inner", std::string("a\nb")).context("outer");

  struct Case {
    // Points at the local errors above, which therefore have to outlive the table.
    const ToolError* error;
    const char* report;
    const char* line;
  } cases[] = {
      {&plain, "Error: Either --id or --user must be specified\n",
       "Error: Either --id or --user must be specified\n"},
      {&one, "Error: Failed to load config\n\nCaused by:\n    Configuration error: bad line 3\n",
       "Error: Failed to load config: Configuration error: bad line 3\n"},
      {&three,
       "Error: Chart failed\n\nCaused by:\n    0: Failed to start\n    1: Failed to connect to database\n"
       "    2: connection refused\n",
       "Error: Chart failed: Failed to start: Failed to connect to database: connection refused\n"},
      {&multi_line_cause, "Error: Failed to run\n\nCaused by:\n    first line\n    second line\n",
       "Error: Failed to run: first line\nsecond line\n"},
      {&numbered_multi, "Error: outer\n\nCaused by:\n    0: inner\n    1: a\n       b\n", "Error: outer: inner: a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error->message());
    EXPECT_EQ(format_error_report(*c.error), c.report);
    EXPECT_EQ(format_error_line(*c.error), c.line);
  }
  std::ostringstream err;
  EXPECT_EQ(report_tool_error(one, ErrorForm::OneLine, err), 1);
  // Index 1 is the row for the error reported just above, so reordering the table breaks this
  // check.
  EXPECT_EQ(err.str(), cases[1].line);
}

// An I/O error contributes two causes: its own text with the "IO error" prefix, then the operating
// system's error beneath it. Both carry the number 13 passed in.
TEST(ToolErrorForms, IoCauseKeepsItsOsError) {
  const ToolError e("Failed to load config", CoreError::io_errno(13));
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"IO error: Permission denied (os error 13)",
                                                  "Permission denied (os error 13)"}));
}

// How a run ends, as every tool prints it: a refusal exactly as written,
// an error in the form the tool uses, nothing when done.
TEST(ToolOutcomeEnd, StatusAndWhatStandardErrorShows) {
  const ToolError error("Failed to load config", CoreError::config("bad line 3"));
  struct Case {
    const char* name;
    ToolOutcome outcome;
    // Matters for errors alone. The two-line refusal is run with the multi-line form and must
    // still come out without an "Error:" prefix or indentation.
    ErrorForm form;
    int status;
    const char* err;
  } cases[] = {
      {"done", done(), ErrorForm::MultiLine, 0, ""},
      {"refusal", refuse("Permission denied\n"), ErrorForm::OneLine, 1, "Permission denied\n"},
      {"two-line refusal", refuse("Table missing\nEnable it\n"), ErrorForm::MultiLine, 1, "Table missing\nEnable it\n"},
      {"error, one line", fail(error), ErrorForm::OneLine, 1,
       "Error: Failed to load config: Configuration error: bad line 3\n"},
      {"error, report", fail(error), ErrorForm::MultiLine, 1,
       "Error: Failed to load config\n\nCaused by:\n    Configuration error: bad line 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    EXPECT_EQ(finish(c.outcome, c.form, err), c.status);
    EXPECT_EQ(err.str(), c.err);
  }
}

// Parses one command line of a tool with a u32 --id and a text --from.
struct Parsed {
  // Empty means that parsing succeeded and the tool should carry on; a value is the status to exit
  // with at once, 0 for --help and 2 for a usage error.
  std::optional<int> exit;
  std::optional<uint32_t> id;
  // Starts at a default so that the test can tell an absent option, which leaves 550 in place,
  // from a given one.
  uint32_t width = 550;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  CLI::App app("test tool", "tool");
  Parsed p;
  add_u32_option(app, "--id", p.id, "container id");
  add_u32_option(app, "--width", p.width, "width");
  // Holds borrowed pointers into args, which stays alive and unmodified until parsing is over. The
  // first entry stands for the program name.
  std::vector<const char*> argv{"tool"};
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  p.exit = parse_tool_cli(app, static_cast<int>(argv.size()), argv.data(), out, err);
  p.err = err.str();
  return p;
}

// Numbers are read as decimal over the full 32-bit range: "010" is 10 and not octal 8, and "+7" is
// accepted. A minus sign, 4294967296 (one past the maximum), a hex prefix or a leading space is a
// usage error with status 2, and the option then stays unset.
TEST(ToolCommandLine, UnsignedOptionsAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    std::optional<uint32_t> id;
  } cases[] = {
      {{"--id", "4294967295"}, std::nullopt, 4294967295u},
      {{"--id", "+7"}, std::nullopt, 7u},
      {{"--id=010"}, std::nullopt, 10u},
      {{"--id", "-1"}, 2, std::nullopt},
      {{"--id", "4294967296"}, 2, std::nullopt},
      {{"--id", "0x10"}, 2, std::nullopt},
      {{"--id", " 5"}, 2, std::nullopt},
      {{"--id"}, 2, std::nullopt},
      {{"--bogus"}, 2, std::nullopt},
      {{"stray"}, 2, std::nullopt},
      {{"--help"}, 0, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    Parsed p = parse(c.args);
    EXPECT_EQ(p.exit, c.exit) << p.err;
    EXPECT_EQ(p.id, c.id);
  }
  EXPECT_EQ(parse({}).width, 550u);
  EXPECT_EQ(parse({"--width", "10000"}).width, 10000u);
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // Copies the text, because the pointer from getenv may stop being valid once the variable is
    // set again. An unset variable leaves old_ empty, which differs from one set to the empty
    // string.
    if (const char* old = std::getenv(name)) old_ = old;
  }
  // Unsets the variable if it did not exist before, instead of leaving it behind as an empty
  // string.
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not owned: the name must outlive the guard.
  const char* name_;
  std::optional<std::string> old_;
};

// An empty NO_COLOR counts as unset, so colour stays on. A filter of "warn" hides the info line,
// while one that cannot be parsed falls back to the "info" level given to setup_tool_logging.
TEST(ToolLogging, DestinationLevelAndColour) {
  EnvGuard no_color("NO_COLOR"), filter(kLogFilterEnv);
  struct Case {
    const char* no_color;  // nullptr: unset
    const char* filter;    // nullptr: unset
    bool colour;
    bool info_shown;
  } cases[] = {
      {nullptr, nullptr, true, true},
      {"", nullptr, true, true},
      {"1", nullptr, false, true},
      {"1", "warn", false, false},
      {"1", "not a filter!", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_color ? c.no_color : "(unset)") + " / " + (c.filter ? c.filter : "(unset)"));
    c.no_color ? ::setenv("NO_COLOR", c.no_color, 1) : ::unsetenv("NO_COLOR");
    c.filter ? ::setenv(kLogFilterEnv, c.filter, 1) : ::unsetenv(kLogFilterEnv);
    EXPECT_EQ(log_colour_wanted(), c.colour);

    // Standard output goes to a file while the tool logs.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Flushed before the descriptor is switched, or text still buffered by the test runner would
    // land in the file and be taken for log output.
    std::fflush(stdout);
    // Keeps the real standard output open under another number so that it can be restored after
    // logging.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file), STDOUT_FILENO);
    setup_tool_logging(LogStream::Stdout, "info");
    log_info("zel_create_db", "Database setup complete.");
    log_debug("zel_create_db", "not shown");
    // The logger is reset while descriptor 1 still refers to the file, before the real standard
    // output comes back.
    reset_logger_to_default();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    std::string text(4096, '\0');
    // The duplicated descriptor shares its offset with the file, so after logging the position is
    // at the end and must go back to the start before reading. Output beyond 4096 bytes would be
    // cut off.
    std::rewind(file);
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    if (!c.info_shown) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_NE(text.find("Database setup complete.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not shown"), std::string::npos);
    // An escape character must be present exactly when colour is wanted, so both its absence and
    // its presence are checked.
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.colour) << text;
  }
}

// The id is the uid plus 1000000000, or plus 2147483647 when big is set, kept to 32 bits: 500
// gives 1000000500 or 2147484147, and 3294967296 wraps round to 0. Uid 0 gives 4294967295 in both
// modes instead of the bare offset.
TEST(ResellerContainer, IdsAndTheWayBack) {
  struct Case {
    uint32_t uid;
    bool big;
    uint32_t id;
  } cases[] = {
      {500, false, 1000000500u},  {500, true, 2147484147u},    {1500, false, 1000001500u},
      {0, false, 4294967295u},    {0, true, 4294967295u},      {3294967295u, false, 4294967295u},
      {3294967296u, false, 0u},   {4294967295u, true, 2147483646u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(reseller_container_id(c.uid, c.big), c.id);
  }
  // On the way back the offset is taken off only above it: 1000000500 gives 500, but 1000000000
  // itself and 1001 come back unchanged. 4294967295 is also returned as it is, not as 3294967295.
  // The input is 64 bits wide and the result is cut to 32, so 4294967296 + 1000000000 gives 0 and
  // -1 gives 4294967295.
  struct Back {
    int64_t id;
    bool big;
    uint32_t uid;
  } backs[] = {
      {1000000500, false, 500},  {2147484147, true, 500},   {1000000000, false, 1000000000u},
      {1001, false, 1001},       {4294967295, false, 4294967295u}, {4294967296 + 1000000000LL, false, 0},
      {-1, false, 4294967295u},
  };
  for (const auto& b : backs) {
    SCOPED_TRACE(b.id);
    EXPECT_EQ(reseller_uid_from_container_id(b.id, b.big), b.uid);
  }
}

// The map counts as initial when its one non-blank line is exactly 0, 0 and 4294967295. Spacing,
// blank lines and a missing final newline make no difference, but a second entry, a fourth field,
// a length one short or empty text does.
TEST(CallerIdentity, UidMapText) {
  struct Case {
    const char* text;
    bool initial;
  } cases[] = {
      {"         0          0 4294967295\n", true},
      {"0 0 4294967295\n\n", true},
      {"0\t0 \t 4294967295\r\n", true},
      {"\n  \n0 0 4294967295", true},
      {"0 0 4294967295\n1 1 1\n", false},
      {"0 0 4294967295 0\n", false},
      {"0 100000 65536\n", false},
      {"0 0 4294967294\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(uid_map_is_initial(c.text), c.initial);
  }
}

TEST(CallerIdentity, EffectiveServerId) {
  Config config;
  config.server_id = "localhost";
  // The fields are the uid and whether the caller is in the initial user namespace. Uid 0 with
  // false is root of a foreign namespace, and it gets the same answers as an ordinary user.
  const Caller host_root{0, true}, user{1001, true}, foreign_root{0, false};
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    Caller caller;
    std::optional<std::string> requested;
    // Empty means that the request is refused. Asking for nothing yields the configured ID, and
    // the comparison with it is case-sensitive, so "Localhost" is refused to a user.
    std::optional<std::string> result;
  } cases[] = {
      {"root asks another", host_root, std::string("web2"), std::string("web2")},
      {"root asks none", host_root, none, std::string("localhost")},
      {"user asks another", user, std::string("web2"), none},
      {"user asks the configured one", user, std::string("localhost"), std::string("localhost")},
      {"user asks none", user, none, std::string("localhost")},
      {"user asks it in other case", user, std::string("Localhost"), none},
      {"foreign root asks another", foreign_root, std::string("web2"), none},
      {"foreign root asks the configured one", foreign_root, std::string("localhost"), std::string("localhost")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_server_id(config, c.requested, c.caller), c.result);
  }
}

}  // namespace
}  // namespace tessorim::cli
