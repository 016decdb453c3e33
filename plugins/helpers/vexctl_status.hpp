// What the database vexator's control tool says about its state, in the
// form the tools' JSON documents carry it, and whether the vexator is
// configured on this host at all.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "plugins/helpers/helper_runner.hpp"
#include "plugins/helpers/vex_helper.hpp"

namespace tessorim {

// The vexator status of a document. The warning may hold placeholders
// ("%(util)s") whose values are the members of `context`; the consumer of
// the document fills them.
struct VexctlStatus {
  std::string state = "disabled";  // "disabled", "enabled" or "error"
  std::optional<std::string> warning;
  std::optional<std::map<std::string, std::string>> context;

  bool operator==(const VexctlStatus&) const = default;
};

inline constexpr const char* kVexctlSocketWarning =
    "%(util)s is disabled in the system. Please, run \"%(command)s\" to start the service";
inline constexpr const char* kVexctlErrorWarning = "vexctl error: %(output)s";

// True when the vexator's run-time or its regular settings file exists
// (symbolic links followed); a failing status call counts as absence.
bool vex_config_present();

// Runs "vexctl list" and reads its state: "disabled" without a regular
// file at the control tool's path; "enabled" without running it unless
// `caller_is_host_root` says yes; else "error" with the socket warning
// when standard output mentions "can't connect to socket", with
// "vexctl error: %(output)s" (output: the trimmed standard error, or the
// runner's text past the time-out) when it fails or writes to standard
// error, and "enabled" otherwise. Never fails.
VexctlStatus vexctl_list(const std::function<bool()>& caller_is_host_root, HelperRunner& runner = real_helper_runner(),
                         uint64_t timeout_secs = kVexHelperTimeoutSecs);

}  // namespace tessorim
