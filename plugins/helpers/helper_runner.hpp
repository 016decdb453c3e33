// Runs a helper program (a question to the control panel, the database
// vexator or the monitoring service) to its end under a time-out, and
// hands back its exit status and both output streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/helpers/helper_output.hpp"

namespace tessorim {

// What one run may produce beyond the defaults: at most `stdout_cap`
// bytes of standard output are kept (one byte more ends the run with the
// program killed and the output marked truncated), and standard error
// can go to the null device instead of being read.
struct RunLimits {
  size_t stdout_cap = SIZE_MAX;
  bool stderr_to_null = false;
};

// One run of a program with its arguments. Implementations block the
// calling thread for the whole run and may be called from any thread.
class HelperRunner {
 public:
  virtual ~HelperRunner() = default;
  // Runs `program` (an absolute path) with `args`; the errors are the texts
  // "failed to spawn <program>: <e>", "<program> timed out after <n>s" and
  // "failed to wait for helper: <e>".
  virtual HelperResult<HelperOutput> run(const std::string& program, const std::vector<std::string>& args,
                                         uint64_t timeout_secs) = 0;
  // The same run under `limits`. The default runs `run` and cuts the
  // standard output afterwards, which suits runners that start nothing.
  virtual HelperResult<HelperOutput> run_limited(const std::string& program, const std::vector<std::string>& args,
                                                 uint64_t timeout_secs, const RunLimits& limits);
};

// Whether a run's error is its time-out ("<program> timed out after <n>s").
bool timed_out(const HelperError& error);

// The real runner. The program starts from an argument vector (no shell)
// in a process group of its own, with both output streams read while it
// runs. At the time-out the whole group is killed, so a grandchild that
// keeps an output stream open can delay the answer no longer than that.
class ProcessHelperRunner : public HelperRunner {
 public:
  HelperResult<HelperOutput> run(const std::string& program, const std::vector<std::string>& args,
                                 uint64_t timeout_secs) override;
  HelperResult<HelperOutput> run_limited(const std::string& program, const std::vector<std::string>& args,
                                         uint64_t timeout_secs, const RunLimits& limits) override;
};

// The process's real runner.
HelperRunner& real_helper_runner();

// Runs a helper with the real runner.
HelperResult<HelperOutput> run_helper(const std::string& program, const std::vector<std::string>& args,
                                      uint64_t timeout_secs);

}  // namespace tessorim
