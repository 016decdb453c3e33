/*
 * Builds daemon errors from lower-level ones, keeping only their display text, and formats the
 * message and causes for printing.
 */
#include "server/daemon_error.hpp"

namespace tessorim {

DaemonError DaemonError::with_cause(std::string message, const CoreError& cause) {
  return DaemonError(std::move(message), {cause.display()});
}

DaemonError DaemonError::with_cause(std::string message, const IoError& cause) {
  return DaemonError(std::move(message), {cause.display()});
}

// Without causes the result is a single line. With several, they are listed in stored order.
std::string DaemonError::report() const {
  std::string out = "Error: " + message_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    for (const auto& cause : causes_) out += "\n    " + cause;
  }
  return out;
}

}  // namespace tessorim
