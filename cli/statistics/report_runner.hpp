// One run of kolvarenix-statistics: checks the options, decides what the
// caller may see, resolves range and bucket width, opens the database and
// returns the finished document as compact JSON text.
#pragma once

#include <string>

#include "db/history/history_types.hpp"
#include "cli/statistics/report_cli.hpp"
#include "cli/frame/caller_identity.hpp"
#include "cli/frame/tool_error.hpp"
#include "core/clock.hpp"

namespace tessorim::statistics {

// The history question every report starts from: no id, server
// "localhost", ordered by "aCPU", no filters, step 300, limit 10.
history::HistoryQuery ReportDefaults();
// The --by-usage selection of a container figure: the column and the
// percentage as a fraction.
history::HistoryFilter usage_filter(uint32_t percentage, const std::string& column);
// The --by-fault selection: the fault column and the threshold.
history::HistoryFilter fault_filter(uint32_t threshold, const std::string& column);

// The document text of the run for `caller`: a report ("success"), or a message
// document when the caller may not see what was asked. A bad option value,
// unreadable settings or an unreachable database is an error, whose
// outermost message the caller prints as the failure document.
cli::ToolResult<std::string> run_report(Cli cli, const cli::Caller& caller, Clock& clock = real_clock());

}  // namespace tessorim::statistics
