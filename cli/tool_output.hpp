// What a tool writes: its log destination, one-line JSON documents and
// its final error report.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/tool_error.hpp"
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

}  // namespace tessorim::cli
