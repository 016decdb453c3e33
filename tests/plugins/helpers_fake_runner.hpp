// Test helper: a HelperRunner that runs nothing. It answers each
// sub-command (the first argument) with a scripted outcome and records
// every call.
#pragma once

#include <sys/wait.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/helpers/helper_runner.hpp"

namespace tessorim::testing {

class FakeHelperRunner : public HelperRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    uint64_t timeout_secs;
  };

  // The sub-command answers with this standard output, standard error and
  // exit code.
  void reply(const std::string& sub, std::string out, int exit_code = 0, std::string err = "") {
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_.insert_or_assign(sub, HelperResult<HelperOutput>(HelperOutput{
                                        ExitStatus{exit_code << 8}, std::move(out), std::move(err)}));
  }
  // The run of the sub-command fails with this text.
  void fail(const std::string& sub, std::string message) {
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_.insert_or_assign(sub, HelperResult<HelperOutput>(HelperError{std::move(message)}));
  }

  HelperResult<HelperOutput> run(const std::string& program, const std::vector<std::string>& args,
                                 uint64_t timeout_secs) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({program, args, timeout_secs});
    auto it = outcomes_.find(args.empty() ? "" : args[0]);
    if (it == outcomes_.end()) return HelperError{"fake runner: no outcome for this call"};
    return it->second;
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, HelperResult<HelperOutput>> outcomes_;
  std::vector<Call> calls_;
};

}  // namespace tessorim::testing
