// The error a tool returns from its run: a message over the chain of
// failures that caused it, outermost first, and its two printed forms.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tessorim::cli {

class ToolError {
 public:
  // An error with a message and no causes.
  explicit ToolError(std::string message) : message_(std::move(message)) {}
  // An error whose single cause is a text (an integer parse error, an OS error).
  ToolError(std::string message, std::string cause);
  // An error caused by a CoreError: its display text, then its own
  // underlying I/O error when it has one.
  ToolError(std::string message, const CoreError& cause);
  // The same error placed under a new outer message.
  ToolError context(std::string message) &&;

  const std::string& message() const { return message_; }
  // The causes, outermost first; empty for a plain message.
  const std::vector<std::string>& causes() const { return causes_; }

  bool operator==(const ToolError&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The result of a tool operation.
template <typename T>
using ToolResult = Result<T, ToolError>;
using ToolStatus = Result<void, ToolError>;

// The multi-line report, newline-terminated: "Error: <message>", then when
// there are causes a blank line, "Caused by:" and each cause indented by
// four (numbered "    0: " ... when there are two or more; further lines of
// a cause are indented to its text).
std::string format_error_report(const ToolError& error);

// The one-line report, newline-terminated: "Error: <message>: <cause>: ...".
std::string format_error_line(const ToolError& error);

}  // namespace tessorim::cli
