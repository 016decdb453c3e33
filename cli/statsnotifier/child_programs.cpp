/*
 * Runs a child program under a time limit and makes its text fit for a log line. run_child hands
 * back a finished run whatever its exit status, so callers must check that status themselves.
 */
#include "cli/statsnotifier/child_programs.hpp"

#include <cstdio>

namespace tessorim::statsnotifier {

namespace {
constexpr uint64_t kChildTimeoutSecs = 30;
}

Result<HelperOutput, std::string> run_child(HelperRunner& runner, const std::string& program,
                                            const std::vector<std::string>& args) {
  auto r = runner.run(program, args, kChildTimeoutSecs);
  if (r.ok()) return std::move(r).value();
  // The runner says "failed to spawn <program>: <system error>"; the tool's
  // messages carry the system error alone.
  const std::string prefix = "failed to spawn " + program + ": ";
  const std::string& message = r.error().message;
  // "failed to spawn /bin/x: No such file" is cut to "No such file"; a text without the prefix is
  // returned whole.
  if (message.rfind(prefix, 0) == 0) return message.substr(prefix.size());
  return message;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test; the
    // unsigned copy leaves UTF-8 text unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tessorim::statsnotifier
