/*
 * Keeps a failure as one message plus a flat list of cause texts, and prints it in a long or a
 * short form. Causes are turned into text when the error is built, so no reference to the original
 * error objects remains.
 */
#include "cli/frame/tool_error.hpp"

#include <cstdio>

namespace tessorim::cli {

namespace {

// Appends `text` with every line after the first indented by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    out.append(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
    // A final newline is not followed by an indent, but an empty line in the middle is. With an
    // indent of four, "b" in "a\nb" starts at column five.
    if (start < text.size()) out += indent;
  }
}

}  // namespace

ToolError::ToolError(std::string message, std::string cause) : message_(std::move(message)) {
  causes_.push_back(std::move(cause));
}

ToolError::ToolError(std::string message, const CoreError& cause) : message_(std::move(message)) {
  causes_.push_back(cause.display());
  // Only one level below the CoreError is recorded, so this constructor gives one or two causes.
  if (const IoError* io = cause.cause()) causes_.push_back(io->display());
}

ToolError ToolError::context(std::string message) && {
  // The old message becomes the first cause: "B" with cause "C" under "A" gives "A" with causes
  // "B", "C". The strings are moved out, so the old error is used up.
  ToolError outer(std::move(message));
  outer.causes_.reserve(causes_.size() + 1);
  outer.causes_.push_back(std::move(message_));
  for (auto& c : causes_) outer.causes_.push_back(std::move(c));
  return outer;
}

std::string format_error_report(const ToolError& error) {
  std::string out = "Error: " + error.message();
  const auto& causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    const bool numbered = causes.size() >= 2;
    for (size_t i = 0; i < causes.size(); ++i) {
      out += '\n';
      if (numbered) {
        char number[32];
        // Five places plus ": " make seven characters, the same width as the indent below, so
        // further lines align with the text.
        std::snprintf(number, sizeof number, "%5zu: ", i);
        out += number;
        append_indented(out, causes[i], "       ");
      } else {
        out += "    ";
        append_indented(out, causes[i], "    ");
      }
    }
  }
  out += '\n';
  return out;
}

std::string format_error_line(const ToolError& error) {
  std::string out = "Error: " + error.message();
  for (const auto& c : error.causes()) {
    out += ": ";
    out += c;
  }
  out += '\n';
  return out;
}

}  // namespace tessorim::cli
