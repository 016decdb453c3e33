// The daemon's command line, the dispatch of its sub-commands (restart in
// particular) and the error report the entry prints.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/daemon_cli.hpp"
#include "server/daemon_entry.hpp"

namespace tessorim {
namespace {

// Argument lists go through parse_daemon_cli, and the tests check the resulting command, options,
// exit status and the text on each stream. The dispatch tests replace the real start, stop and
// pause with a Recorder, which notes the calls in order and returns prepared results, so no
// process is touched. run_daemon_main joins both halves: it parses, dispatches, prints an error
// report and returns the exit status.
CliParse parse(std::vector<const char*> args, std::string* out_text = nullptr, std::string* err_text = nullptr) {
  args.insert(args.begin(), "tessorim-server");
  std::ostringstream out, err;
  CliParse p = parse_daemon_cli(static_cast<int>(args.size()), args.data(), out, err);
  if (out_text) *out_text = out.str();
  if (err_text) *err_text = err.str();
  return p;
}

// The cases cover no sub-command at all, options without one, an unknown word, an unknown option,
// an option missing its value and a second sub-command. Each must leave cli empty and explain
// itself on the error stream.
TEST(DaemonCli, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<const char*>> cases = {
      {}, {"-n"}, {"-p", "/tmp/x"}, {"bogus"}, {"start", "--unknown"}, {"start", "-p"}, {"start", "stop"}};
  for (const auto& args : cases) {
    std::string err;
    CliParse p = parse(args, nullptr, &err);
    EXPECT_FALSE(p.cli.has_value()) << args.size();
    // The empty case has no args[0], so the message must check before reading it.
    EXPECT_EQ(p.exit_status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(err.empty());
  }
}

TEST(DaemonCli, HelpAndVersionExitWithZeroOnStandardOutput) {
  for (const char* flag : {"--version", "-V"}) {
    std::string out;
    CliParse p = parse({flag}, &out);
    EXPECT_EQ(p.exit_status, 0);
    EXPECT_FALSE(p.cli.has_value());
    EXPECT_EQ(out, "tessorim-server 3.0.0\n");
  }
  // The first item spells out its type because the bare braces after it cannot settle the list's
  // element type.
  for (std::vector<const char*> args : {std::vector<const char*>{"--help"}, {"-h"}, {"help"}, {"help", "stop"}}) {
    std::string out;
    CliParse p = parse(args, &out);
    EXPECT_EQ(p.exit_status, 0);
    EXPECT_FALSE(p.cli.has_value());
    EXPECT_FALSE(out.empty());
  }
  std::string out;
  (void)parse({"--help"}, &out);
  EXPECT_NE(out.find("ZEL statistics collection daemon"), std::string::npos);
  EXPECT_NE(out.find("Do not daemonize (run in foreground)"), std::string::npos);
  EXPECT_NE(out.find("Restart the daemon"), std::string::npos);
}

TEST(DaemonCli, DefaultsAndSubCommands) {
  CliParse p = parse({"start"});
  ASSERT_TRUE(p.cli);
  EXPECT_EQ(p.cli->command, DaemonCommand::Start);
  EXPECT_EQ(p.cli->pidfile, "/var/run/tessorim.pid");
  EXPECT_FALSE(p.cli->nodaemon);
  EXPECT_FALSE(p.cli->singleprocess);
  // Plugins not given on the command line are absent, which is distinct from an empty list.
  EXPECT_FALSE(p.cli->plugins.has_value());
  EXPECT_EQ(parse({"stop"}).cli->command, DaemonCommand::Stop);
  EXPECT_EQ(parse({"restart"}).cli->command, DaemonCommand::Restart);
}

TEST(DaemonCli, OptionsAreGlobalBeforeOrAfterTheSubCommand) {
  // The same three settings are given before, after and on both sides of the sub-command, in short
  // and long form, and must parse alike.
  for (std::vector<const char*> args : {std::vector<const char*>{"-p", "/tmp/a.pid", "-s", "stop"},
                                        {"stop", "-p", "/tmp/a.pid", "-s"},
                                        {"--pidfile", "/tmp/a.pid", "stop", "--singleprocess"}}) {
    CliParse p = parse(args);
    ASSERT_TRUE(p.cli) << args[0];
    EXPECT_EQ(p.cli->pidfile, "/tmp/a.pid");
    EXPECT_TRUE(p.cli->singleprocess);
    EXPECT_FALSE(p.cli->nodaemon);
    EXPECT_EQ(p.cli->command, DaemonCommand::Stop);
  }
  EXPECT_TRUE(parse({"start", "-n"}).cli->nodaemon);
}

TEST(DaemonCli, PluginsSplitAtCommasAndAppend) {
  CliParse p = parse({"-l", "A,B", "start", "--plugins", "C"});
  // Both levels are checked before the dereference below: cli is empty on a usage error, and
  // plugins is empty when no list was given.
  ASSERT_TRUE(p.cli && p.cli->plugins);
  // Commas split within one use and later uses append, so "A,B" followed by "C" keeps its order
  // even across the sub-command.
  EXPECT_EQ(*p.cli->plugins, (std::vector<std::string>{"A", "B", "C"}));
  // One value per use: a further word is not swallowed as a plugin name.
  EXPECT_EQ(parse({"-l", "A", "B", "start"}).exit_status, 2);
}

// Results left unset count as success, so a test sets only the failure it needs.
struct Recorder {
  std::vector<std::string> calls;
  DaemonStatus stop_result;
  DaemonStatus start_result;
  // The callbacks hold a pointer to this Recorder, which must outlive them. They read the results
  // when called, not when built.
  DaemonCommands commands() {
    DaemonCommands c;
    c.start = [this](const Cli& cli) {
      calls.push_back("start " + cli.pidfile);
      return start_result;
    };
    c.stop = [this](const std::string& pidfile) {
      calls.push_back("stop " + pidfile);
      return stop_result;
    };
    // The pause is only noted, so a restart test does not really wait.
    c.pause = [this](std::chrono::milliseconds d) { calls.push_back("pause " + std::to_string(d.count())); };
    return c;
  }
};

TEST(DaemonEntry, RestartWarnsOnFailedStopPausesAndStarts) {
  Recorder r;
  r.stop_result = DaemonError("Cannot read PID file: /x.pid", {"No such file or directory (os error 2)"});
  Cli cli;
  cli.command = DaemonCommand::Restart;
  cli.pidfile = "/x.pid";
  std::ostringstream err;
  DaemonStatus s = dispatch_daemon_command(cli, r.commands(), err);
  EXPECT_TRUE(s.ok());
  // The warning carries the error's headline alone; the cause, "No such file or directory", is
  // left out.
  EXPECT_EQ(err.str(), "Warning: stop failed (Cannot read PID file: /x.pid), attempting start anyway\n");
  // The order is the point: the pause of 1000 ms falls between stop and start, and a failed stop
  // skips neither.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"stop /x.pid", "pause 1000", "start /x.pid"}));
}

TEST(DaemonEntry, RestartResultIsTheStartsAndSuccessfulStopIsSilent) {
  Recorder r;
  r.start_result = DaemonError("Failed to daemonize", {"unable to lock pid file, errno 11"});
  Cli cli;
  cli.command = DaemonCommand::Restart;
  std::ostringstream err;
  DaemonStatus s = dispatch_daemon_command(cli, r.commands(), err);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().plain(), "Failed to daemonize");
  // Dispatch hands the start error back without printing it; the report is written one level up,
  // in run_daemon_main.
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(r.calls.size(), 3u);
}

TEST(DaemonEntry, ExitStatusAndReportForm) {
  Recorder r;
  r.stop_result = DaemonError("Invalid PID in /p: \"abc\"", {"invalid digit found in string"});
  const char* argv[] = {"tessorim-server", "stop"};
  std::ostringstream out, err;
  EXPECT_EQ(run_daemon_main(2, argv, r.commands(), out, err), 1);
  // The report is the headline, a blank line and the indented cause. The closing newline comes
  // from run_daemon_main, as report() itself ends without one.
  EXPECT_EQ(err.str(), "Error: Invalid PID in /p: \"abc\"\n\nCaused by:\n    invalid digit found in string\n");

  Recorder ok;
  std::ostringstream out2, err2;
  EXPECT_EQ(run_daemon_main(2, argv, ok.commands(), out2, err2), 0);
  EXPECT_EQ(err2.str(), "");

  // Without causes there is no "Caused by:" block; an already reported
  // error prints nothing more.
  EXPECT_EQ(DaemonError("PID 5 from /p is not an tessorim-server process (cmdline: sleep 1)").report(),
            "Error: PID 5 from /p is not an tessorim-server process (cmdline: sleep 1)");
  // Such an error still yields exit status 1, so the caller sees the failure although the error
  // stream stays empty.
  Recorder quiet;
  quiet.start_result = DaemonError::already_reported("ZEL version 4 <= 4; please update");
  const char* start_argv[] = {"tessorim-server", "start"};
  std::ostringstream out3, err3;
  EXPECT_EQ(run_daemon_main(2, start_argv, quiet.commands(), out3, err3), 1);
  EXPECT_EQ(err3.str(), "");
  // Command-line errors run nothing.
  Recorder none;
  const char* bare[] = {"tessorim-server"};
  std::ostringstream out4, err4;
  // Status 2 sets a usage error apart from the 1 of a command that ran and failed.
  EXPECT_EQ(run_daemon_main(1, bare, none.commands(), out4, err4), 2);
  EXPECT_TRUE(none.calls.empty());
}

}  // namespace
}  // namespace tessorim
