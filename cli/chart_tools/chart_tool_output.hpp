// What the two chart tools share when a chart leaves the program: the
// chart writer's errors as tool errors, and the chart on standard output.
#pragma once

#include <string_view>

#include "chart/chart_output.hpp"
#include "cli/frame/tool_error.hpp"
#include "cli/frame/tool_outcome.hpp"

namespace tessorim::cli {

// The chart writer's message over its causes, outermost first.
ToolError chart_output_error(const chart::OutputError& e);

// Writes the whole chart to standard output (after anything buffered in
// std::cout) and is done; on failure the error `message` over the OS error.
ToolOutcome write_chart_to_stdout(std::string_view bytes, const char* message);

}  // namespace tessorim::cli
