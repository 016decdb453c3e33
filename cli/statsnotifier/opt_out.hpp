// The account's opt-out marker is created and removed only by commands
// run as the account's own user inside its isolated file-system view.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/helpers/helper_runner.hpp"

namespace tessorim::statsnotifier {

// The two isolation commands; the host's fixed paths by default.
struct IsolationCommands {
  std::string enter_user;  // runs a command as a named user (root callers)
  std::string enter;       // runs a command in the caller's own view
  static IsolationCommands host();
};

// Runs `command` (program first) through the isolation command: as
// `username` for host root, in the caller's own view otherwise. Returns an
// empty text on success, else the error: "kelpix_enter not found in PATH",
// "failed to run <program>: <system error>", or "kelpix command failed: "
// and the command's standard error.
std::optional<std::string> run_in_kelpix(std::string_view username, const std::vector<std::string>& command,
                                         bool host_root, const IsolationCommands& isolation, HelperRunner& runner);

}  // namespace tessorim::statsnotifier
