// The one JSON document kolvarenix-statistics prints: the report, a
// message document or the failure document, and its writer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/frame/caller_identity.hpp"
#include "cli/frame/tool_error.hpp"
#include "plugins/helpers/vexctl_status.hpp"

namespace tessorim::statistics {

// The top-level record; the keys are written in member order, the
// optional ones only when present. Entries are the JSON texts of their
// objects (report_entries.hpp), written as they are.
struct ReportDocument {
  std::string result;
  int64_t timestamp = 0;
  std::optional<std::vector<std::string>> users;
  std::optional<std::vector<std::string>> resellers;
  std::optional<std::vector<std::string>> user;
  std::string my_sql_vex = "disabled";
  std::optional<std::string> warning;
  std::optional<std::map<std::string, std::string>> context;

  // Takes mySqlVex, the warning and the context from the vexator status.
  void set_vexctl(const VexctlStatus& status);
};

// The compact JSON text (no trailing line feed). Error "report document
// is not valid UTF-8: <e>" when a text in it is not UTF-8.
cli::ToolResult<std::string> write_report_json(const ReportDocument& document);

// The text of a document that only tells `message`: the message, the
// timestamp and the vexator status, no entry lists.
cli::ToolResult<std::string> message_document(const std::string& message, int64_t timestamp,
                                              const VexctlStatus& vexctl);
// The same with the host's vexator status for `caller` (vexctl_list).
cli::ToolResult<std::string> message_document(const std::string& message, int64_t timestamp,
                                              const cli::Caller& caller);

// The failure document of a run that ended with `message`: written with
// replacement characters where the message is not UTF-8, so it is always
// printable.
std::string failure_document(const std::string& message, int64_t timestamp, const VexctlStatus& vexctl);

}  // namespace tessorim::statistics
