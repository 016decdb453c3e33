/*
 * Renders the top viewer's three JSON documents as text. The two short ones are built as
 * nlohmann::json objects, which sort their keys, and then dumped. The usage document is appended
 * piece by piece to one string, so a long user list needs no JSON tree of the whole; there the
 * order of the appends is the order of the keys, and a new key must be put in at its byte-order
 * place.
 */
#include "cli/top/top_document.hpp"

#include "core/json/json_writer.hpp"

namespace tessorim::top {

std::string permission_denied_document(std::string_view message, int64_t now) {
  nlohmann::json doc = {{"context", nlohmann::json::object()},
                        {"result", std::string(message)},
                        {"timestamp", static_cast<double>(now)}};
  return json_dump_pretty(doc) + "\n";
}

std::string daemon_state_document(std::string_view result, int64_t now) {
  nlohmann::json doc = {{"result", std::string(result)}, {"timestamp", static_cast<double>(now)}};
  return json_dump_pretty(doc) + "\n";
}

namespace {

// Shares `first` with the caller, so whichever key is written first, "context" or "mySqlVex", goes
// without a comma. The name is not escaped.
void key(std::string& out, std::string_view name, bool& first) {
  out += first ? "\n  \"" : ",\n  \"";
  first = false;
  out += name;  // fixed ASCII names
  out += "\": ";
}

}  // namespace

std::string usage_document(const UsageDocument& doc) {
  // The caller must have set the vexctl, resellers and users pointers, since all three are
  // dereferenced.
  const VexctlStatus& vex = *doc.vexctl;
  const bool error = vex.state == "error";
  std::string out;
  out.reserve(2048 + doc.users->size() * 1536);
  out += '{';
  bool first = true;
  if (error && vex.context) {
    key(out, "context", first);
    nlohmann::json context = nlohmann::json::object();
    for (const auto& [k, v] : *vex.context) context[k] = v;
    append_json_pretty(out, context, 1);
  }
  key(out, "mySqlVex", first);
  append_json_string(out, vex.state);
  key(out, "mySqlVexMode", first);
  append_json_string(out, doc.mode);
  key(out, "resellers", first);
  // Handled apart because the framing below would spread an empty list over two lines.
  if (doc.resellers->empty()) {
    out += "[]";
  } else {
    out += '[';
    for (size_t i = 0; i < doc.resellers->size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      append_json_pretty(out, (*doc.resellers)[i], 2);
    }
    out += "\n  ]";
  }
  key(out, "result", first);
  out += "\"success\"";
  key(out, "timestamp", first);
  append_json_double_pretty(out, doc.timestamp);
  key(out, "users", first);
  if (doc.users->empty()) {
    out += "[]";
  } else {
    out += '[';
    for (size_t i = 0; i < doc.users->size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      append_top_user_pretty(out, (*doc.users)[i], 2);
    }
    out += "\n  ]";
  }
  if (error && vex.warning) {
    key(out, "warning", first);
    append_json_string(out, *vex.warning);
  }
  out += "\n}\n";
  return out;
}

}  // namespace tessorim::top
