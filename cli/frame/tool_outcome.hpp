// How a tool's run ends: it went through, it was refused with a text the
// caller reads as it stands, or it failed with an error; and the exit
// status each one gives.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "cli/frame/tool_error.hpp"
#include "cli/frame/tool_output.hpp"

namespace tessorim::cli {

// A refusal ("Permission denied", a table that is missing): its text,
// newline included, goes to standard error as it stands.
struct Refusal {
  std::string text;
  bool operator==(const Refusal&) const = default;
};

// Done (no refusal), refused, or failed.
using ToolOutcome = ToolResult<std::optional<Refusal>>;

// The run went through.
ToolOutcome done();
// The run stops at once, `text` told on standard error.
ToolOutcome refuse(std::string text);
// The run stops at once with `error`.
ToolOutcome fail(ToolError error);

// The exit status of a run: 0 when done; 1 after the refusal's text, or
// after the error reported in `form`, on `err` (flushed either way).
int finish(const ToolOutcome& outcome, ErrorForm form, std::ostream& err);

}  // namespace tessorim::cli
