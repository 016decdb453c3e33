/*
 * Turns the three ways a run can end into one ToolOutcome and then into an exit status; finish has
 * to test for an error before it reads the value.
 */
#include "cli/frame/tool_outcome.hpp"

#include <ostream>
#include <utility>

namespace tessorim::cli {

ToolOutcome done() { return std::optional<Refusal>(); }

ToolOutcome refuse(std::string text) { return std::optional<Refusal>(Refusal{std::move(text)}); }

ToolOutcome fail(ToolError error) { return error; }

int finish(const ToolOutcome& outcome, ErrorForm form, std::ostream& err) {
  if (!outcome.ok()) return report_tool_error(outcome.error(), form, err);
  if (!outcome.value()) return 0;
  err << outcome.value()->text << std::flush;
  return 1;
}

}  // namespace tessorim::cli
