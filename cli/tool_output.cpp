/*
 * Sets up a tool's logging and turns its results into text, JSON documents as one line each and
 * errors in the form the caller picks.
 */
#include "cli/tool_output.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <ostream>

#include "core/json/json_writer.hpp"

namespace tessorim::cli {

bool log_colour_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || no_color[0] == '\0';
}

void setup_tool_logging(LogStream stream, std::string_view default_level) {
  const int fd = stream == LogStream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  // NO_COLOR is read once, while the sink is made; changing it later does not affect this logger.
  install_logger(LogFilter::from_env_or(default_level), {std::make_shared<FdLogSink>(fd, log_colour_wanted())});
}

// nlohmann::json keeps object keys sorted and ordered_json keeps them as inserted.
std::string json_line(const nlohmann::json& document) { return json_dump(document) + "\n"; }

std::string json_line(const nlohmann::ordered_json& document) { return json_dump(document) + "\n"; }

int report_tool_error(const ToolError& error, ErrorForm form, std::ostream& err) {
  err << (form == ErrorForm::MultiLine ? format_error_report(error) : format_error_line(error));
  err.flush();
  return 1;
}

}  // namespace tessorim::cli
