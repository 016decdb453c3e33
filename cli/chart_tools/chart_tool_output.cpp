/*
 * Converts chart writer errors into nested tool errors and sends finished charts to standard
 * output.
 */
#include "cli/chart_tools/chart_tool_output.hpp"

#include <unistd.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"

namespace tessorim::cli {

ToolError chart_output_error(const chart::OutputError& e) {
  std::vector<std::string> chain = {e.message};
  chain.insert(chain.end(), e.causes.begin(), e.causes.end());
  ToolError error(chain.back());
  // Wraps from the inside out: for a message M with causes A and B, the error starts as B, then
  // gets A and finally M as context. Without causes the loop does not run.
  for (size_t i = chain.size() - 1; i-- > 0;) error = std::move(error).context(chain[i]);
  return error;
}

ToolOutcome write_chart_to_stdout(std::string_view bytes, const char* message) {
  // write_all bypasses the stream's buffer, so text still held there would otherwise appear after
  // the chart.
  std::cout.flush();
  auto written = write_all(STDOUT_FILENO, bytes);
  if (!written.ok()) return fail(ToolError(message, written.error().display()));
  return done();
}

}  // namespace tessorim::cli
