/*
 * Writes the report document as one line of compact JSON and builds the short documents that carry
 * only a message. Both kinds fill a ReportDocument, take the vexator status through set_vexctl and
 * end in write_report_json, which checks the finished text for UTF-8 once. Caller-supplied
 * messages are therefore made valid before the writer sees them.
 */
#include "cli/statistics/report_document.hpp"

#include "cli/frame/vexctl_host.hpp"
#include "core/json/json_writer.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim::statistics {

namespace {

// Writes the comma unconditionally, so it can only follow a first member; "result" is that member.
void append_key(std::string& out, std::string_view key) {
  out += ',';
  append_json_string(out, key);
  out += ':';
}

// A missing list writes nothing, while an empty one writes "[]". Entries are already JSON, so they
// are copied without quoting.
void append_entries(std::string& out, std::string_view key, const std::optional<std::vector<std::string>>& list) {
  if (!list) return;
  append_key(out, key);
  out += '[';
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    out += (*list)[i];
  }
  out += ']';
}

}  // namespace

// Replaces all three members, so a warning or context set earlier is lost even when the status has
// none.
void ReportDocument::set_vexctl(const VexctlStatus& status) {
  my_sql_vex = status.state;
  warning = status.warning;
  context = status.context;
}

cli::ToolResult<std::string> write_report_json(const ReportDocument& document) {
  // An estimate that saves reallocations, not a limit: 256 bytes for the fixed members, then each
  // entry and its comma.
  size_t room = 256;
  for (const auto* list : {&document.users, &document.resellers, &document.user})
    if (*list)
      for (const std::string& entry : **list) room += entry.size() + 1;
  std::string out;
  out.reserve(room);
  out += '{';
  append_json_string(out, "result");
  out += ':';
  append_json_string(out, document.result);
  append_key(out, "timestamp");
  append_json_i64(out, document.timestamp);
  append_entries(out, "users", document.users);
  append_entries(out, "resellers", document.resellers);
  append_entries(out, "user", document.user);
  append_key(out, "mySqlVex");
  append_json_string(out, document.my_sql_vex);
  if (document.warning) {
    append_key(out, "warning");
    append_json_string(out, *document.warning);
  }
  if (document.context) {
    append_key(out, "context");
    out += '{';
    bool first = true;
    for (const auto& [name, value] : *document.context) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, name);
      out += ':';
      append_json_string(out, value);
    }
    out += '}';
  }
  out += '}';
  // The writer copies texts as they are; one that is not UTF-8 would make
  // the whole line unreadable to the caller's JSON parser.
  if (auto bad = utf8_error_text(out)) return cli::ToolError("report document is not valid UTF-8: " + *bad);
  return out;
}

cli::ToolResult<std::string> message_document(const std::string& message, int64_t timestamp,
                                              const VexctlStatus& vexctl) {
  ReportDocument doc;
  // Messages quote the caller's values (a reseller, a domain), which need
  // not be UTF-8: the caller still gets the message.
  doc.result = utf8_lossy(message);
  doc.timestamp = timestamp;
  doc.set_vexctl(vexctl);
  return write_report_json(doc);
}

cli::ToolResult<std::string> message_document(const std::string& message, int64_t timestamp,
                                              const cli::Caller& caller) {
  return message_document(message, timestamp, cli::vexctl_list(caller));
}

// Also converts the warning and the context values, because one bad byte in them would make the
// writer refuse the whole document.
std::string failure_document(const std::string& message, int64_t timestamp, const VexctlStatus& vexctl) {
  ReportDocument doc;
  doc.result = utf8_lossy(message);
  doc.timestamp = timestamp;
  doc.set_vexctl(vexctl);
  doc.warning = doc.warning ? std::optional<std::string>(utf8_lossy(*doc.warning)) : std::nullopt;
  if (doc.context) {
    for (auto& [name, value] : *doc.context) value = utf8_lossy(value);
  }
  auto text = write_report_json(doc);
  // There is no error return here, so a refusal by the writer comes back as an empty string.
  return text.ok() ? text.value() : std::string();
}

}  // namespace tessorim::statistics
