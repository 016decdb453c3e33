/*
 * Works out the vexator's state from its control tool, trying the cheapest evidence first.
 * vexctl_list looks for the tool's file, then asks whether the caller is the host's root, and only
 * then runs the tool and judges its output. Each outcome, failures included, becomes a
 * VexctlStatus. vex_config_present is separate and only looks for the settings files.
 */
#include "plugins/helpers/vexctl_status.hpp"

#include <sys/stat.h>

#include "core/host_paths.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kSocketText = "can't connect to socket";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The context key must stay "output", the name of the placeholder in kVexctlErrorWarning.
VexctlStatus error_status(std::string output) {
  return VexctlStatus{"error", std::string(kVexctlErrorWarning),
                      std::map<std::string, std::string>{{"output", std::move(output)}}};
}

}  // namespace

bool vex_config_present() {
  return exists(paths::host_path(paths::kVexatorRunConfig).string()) ||
         exists(paths::host_path(paths::kVexatorConfig).string());
}

VexctlStatus vexctl_list(const std::function<bool()>& caller_is_host_root, HelperRunner& runner,
                         uint64_t timeout_secs) {
  const std::string path = paths::host_path(paths::kVexctl).string();
  struct stat st;
  // A directory or other special file at the path counts as no tool, hence the S_ISREG test that
  // exists() does not make.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return VexctlStatus{"disabled", {}, {}};
  if (!caller_is_host_root()) return VexctlStatus{"enabled", {}, {}};

  auto run = runner.run(path, {"list"}, timeout_secs);
  if (!run.ok()) {
    const std::string& message = run.error().message;
    // A start that failed carries the system's own text after the prefix;
    // a time-out or a failed wait is told as the tool's error output, so
    // a hanging tool costs the caller the time-out and no more.
    const std::string spawn_prefix = "failed to spawn " + path + ": ";
    // The prefix must match the runner's wording exactly, path included, or a failed start would
    // be told as the tool's own error output. Here the warning is the bare system text and needs
    // no context.
    if (message.rfind(spawn_prefix, 0) == 0) return VexctlStatus{"error", message.substr(spawn_prefix.size()), {}};
    return error_status(message);
  }
  const HelperOutput& out = run.value();
  // Tested before the exit status and standard error, so a run that also fails still gets the more
  // helpful socket warning.
  if (utf8_lossy(out.stdout_bytes).find(kSocketText) != std::string::npos) {
    return VexctlStatus{"error", std::string(kVexctlSocketWarning),
                        std::map<std::string, std::string>{{"command", "service db_vexator restart"},
                                                           {"util", "MySQL vexator"}}};
  }
  const std::string err = utf8_lossy(out.stderr_bytes);
  // Emptiness is tested before trimming: a lone newline on standard error is an error even after a
  // successful exit, with an empty `output`.
  if (!out.status.success() || !err.empty()) return error_status(std::string(trim_unicode(err)));
  return VexctlStatus{"enabled", {}, {}};
}

}  // namespace tessorim
