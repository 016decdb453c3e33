/*
 * Runs a command through one of two isolation programs, chosen by host_root, and returns an error
 * text or no value for success. The command's own words follow unchanged, behind the user name
 * when the caller is host root.
 */
#include "cli/statsnotifier/opt_out.hpp"

#include <sys/stat.h>

#include "cli/statsnotifier/child_programs.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim::statsnotifier {

IsolationCommands IsolationCommands::host() {
  return {paths::host_path(paths::kKelpixEnterUser).string(), paths::host_path(paths::kKelpixEnter).string()};
}

std::optional<std::string> run_in_kelpix(std::string_view username, const std::vector<std::string>& command,
                                         bool host_root, const IsolationCommands& isolation, HelperRunner& runner) {
  std::string program;
  std::vector<std::string> args;
  if (host_root) {
    program = isolation.enter_user;
    args.emplace_back(username);
  } else {
    struct stat st {};
    // Gives a missing program its own message before a run is tried. The host root branch has no
    // such check, so there it surfaces as run_child's error.
    if (::stat(isolation.enter.c_str(), &st) != 0) return std::string("kelpix_enter not found in PATH");
    program = isolation.enter;
  }
  args.insert(args.end(), command.begin(), command.end());
  auto run = run_child(runner, program, args);
  if (!run.ok()) return "failed to run " + program + ": " + run.error();
  if (run.value().status.success()) return std::nullopt;
  std::string err = utf8_lossy(run.value().stderr_bytes);
  // The log gets the escaped text, while the returned error keeps its line breaks.
  log_error("kolvarenix_statsnotifier", "kelpix command failed", {{"error", log_display(escape_controls(err))}});
  return "kelpix command failed: " + err;
}

}  // namespace tessorim::statsnotifier
