// What a finished helper program run hands back, and the checks every
// helper client applies to it before it reads the answer.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tessorim {

// A helper client's failure: a plain text, which callers log or pass on.
struct HelperError {
  std::string message;

  bool operator==(const HelperError&) const = default;
};

// The result of a helper question.
template <typename T>
using HelperResult = Result<T, HelperError>;

// How a child process ended, as the raw wait status.
struct ExitStatus {
  int wait_status = 0;

  // True only for a normal end with exit code 0.
  bool success() const;
  // "exit status: <code>" or "signal: <n> (<NAME>)" [+ " (core dumped)"].
  std::string text() const;

  bool operator==(const ExitStatus&) const = default;
};

// A run that ended: its status and both whole output streams.
struct HelperOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  // Set when the standard output ran past the run's cap: `stdout_bytes`
  // holds the first cap bytes and the program was killed.
  bool stdout_truncated = false;
};

// How many bytes of a helper's standard error a failure message quotes.
inline constexpr size_t kStderrQuoteBytes = 500;

// The answer text of a run: the untrimmed standard output. A failing status
// gives "<program> exited with <status>: <stderr>", output that is not UTF-8
// gives "helper output is not valid UTF-8: <e>".
HelperResult<std::string> helper_output_text(std::string_view program, const HelperOutput& output);

}  // namespace tessorim
