// The error value of the daemon's entry and sub-commands: a one-line
// message with a chain of underlying causes, printed as "Error: ..." and
// "Caused by:" when a sub-command fails.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tessorim {

class DaemonError {
 public:
  DaemonError() = default;
  explicit DaemonError(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // A context message over a CoreError: the error's display text is the cause.
  static DaemonError with_cause(std::string message, const CoreError& cause);
  // A context message over an I/O error.
  static DaemonError with_cause(std::string message, const IoError& cause);

  // An error whose own message was already written to standard error (the
  // kernel-list check); the entry exits with 1 without an "Error:" report.
  static DaemonError already_reported(std::string message) {
    DaemonError e(std::move(message));
    e.reported_ = true;
    return e;
  }
  bool reported() const { return reported_; }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The plain text: the message alone.
  const std::string& plain() const { return message_; }
  // The report form without the trailing newline: "Error: <message>", and
  // when there are causes a blank line, "Caused by:" and each cause
  // indented by four spaces on a line of its own.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  bool reported_ = false;
};

// Result of a daemon operation that yields nothing on success.
using DaemonStatus = Result<void, DaemonError>;

}  // namespace tessorim
