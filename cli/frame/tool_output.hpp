// What a tool writes: its log destination, one-line JSON documents and
// its final error report.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/frame/tool_error.hpp"
#include "core/log.hpp"

namespace tessorim::cli {

// Where a tool's log lines go.
enum class LogStream { Stdout, Stderr };

// True unless NO_COLOR is set to a non-empty value.
bool log_colour_wanted();

// Installs the process logger of a tool: one destination, lines by
// format_log_line, coloured unless NO_COLOR is set, filtered by
// TESSORIM_LOG when it is set and valid, else at `default_level`.
void setup_tool_logging(LogStream stream, std::string_view default_level);

// The compact JSON text of a document followed by a line feed.
std::string json_line(const nlohmann::json& document);
std::string json_line(const nlohmann::ordered_json& document);

// How a tool prints a returned error: the multi-line report with its
// "Caused by:" block, or everything on one line.
enum class ErrorForm { MultiLine, OneLine };

// Writes the error in that form to `err` and returns the exit status 1.
int report_tool_error(const ToolError& error, ErrorForm form, std::ostream& err);

// A tool run's standard output: while it lives, std::cout writes to
// descriptor 1 through a buffer that keeps the first failed write's OS
// error, so the run can tell a document that did not get out. A closed
// pipe still ends the tool by SIGPIPE.
class CheckedStdout {
 public:
  CheckedStdout();
  ~CheckedStdout();
  CheckedStdout(const CheckedStdout&) = delete;
  CheckedStdout& operator=(const CheckedStdout&) = delete;

  // Flushes std::cout. Returns `status` when everything written got out,
  // else reports "Failed to write to standard output" over the OS error on
  // `err` and returns 1.
  int finish(int status, std::ostream& err);

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
  std::streambuf* previous_ = nullptr;
};

// Runs a tool's main under a CheckedStdout and returns its status after
// the final check of standard output (errors on std::cerr).
int run_with_checked_stdout(const std::function<int()>& tool_main);

}  // namespace tessorim::cli
