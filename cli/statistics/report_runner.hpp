// One run of kolvarenix-statistics: checks the options, decides what the
// caller may see, resolves range and bucket width, opens the database and
// returns the finished document as compact JSON text.
#pragma once

#include <string>

#include "cli/statistics/report_cli.hpp"
#include "cli/tool_error.hpp"
#include "core/clock.hpp"

namespace tessorim::statistics {

// The document text of the run: a report ("success"), or a message
// document when the caller may not see what was asked. A bad option value,
// unreadable settings or an unreachable database is an error, whose
// outermost message the caller prints as the failure document.
cli::ToolResult<std::string> run_report(Cli cli, Clock& clock = real_clock());

}  // namespace tessorim::statistics
