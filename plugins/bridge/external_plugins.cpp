/*
 * Finds the Python plugins in the configured directory and wraps each in a PythonPlugin that talks
 * to one common runner process. The directory is checked first, then each ".py" file in it, and
 * the runner is started only if a file passed. The runner's own list of plugin classes is then
 * matched against those files in both directions: files without a class are logged, and classes
 * from other files are skipped. Failures are logged and give an empty or shorter plugin list, not
 * an error. The plugins share ownership of the runner, which shutdown_external_runner can also
 * stop early.
 */
#include "plugins/bridge/external_plugins.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>

#include "core/files.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/texts/os_error.hpp"
#include "plugins/bridge/python_plugin.hpp"
#include "plugins/bridge/runner_protocol.hpp"
#include "plugins/bridge/runner_settings.hpp"
#include "plugins/bridge/trust_check.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_server";

// The length test comes first because size() - 3 would wrap around for a shorter name and compare
// would throw; the bare name ".py" passes.
bool ends_with_py(const std::string& name) { return name.size() >= 3 && name.compare(name.size() - 3, 3, ".py") == 0; }

// The reason a candidate file is not trusted, or none.
std::optional<std::string> candidate_reason(const std::string& path) {
  // With a null buffer realpath allocates the result, so it is copied into a string and freed
  // before any of the returns below.
  char* resolved_c = ::realpath(path.c_str(), nullptr);
  if (resolved_c == nullptr) return "cannot resolve " + path + ": " + os_error_text(errno);
  const std::string resolved(resolved_c);
  std::free(resolved_c);
  // From here on the resolved path is examined, so a symbolic link is judged by the file it
  // finally points to and not by where the link lies.
  if (std::optional<std::string> reason = check_trusted_dir(resolved)) return reason;
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0) return "cannot lstat " + resolved + ": " + os_error_text(errno);
  if (!S_ISREG(st.st_mode)) return resolved + " is not a regular file";
  return std::nullopt;
}

// The ".py" names of the directory that pass the file checks, or none
// when the directory cannot be read.
std::optional<std::set<std::string>> trusted_candidates(const std::string& dir) {
  auto names = list_dir(dir);
  if (!names.ok()) {
    log_error(kTarget, "cannot read plugins directory",
              {{"plugins_dir", log_display(dir)}, {"error", log_display(names.error().display())}});
    return std::nullopt;
  }
  std::set<std::string> trusted;
  for (const std::string& name : names.value()) {
    if (!ends_with_py(name)) continue;
    const std::string path = (std::filesystem::path(dir) / name).string();
    if (std::optional<std::string> reason = candidate_reason(path)) {
      log_warn(kTarget, "Skipping untrusted Python plugin",
               {{"plugin", log_display(path)}, {"reason", log_display(*reason)}});
      // One rejected file does not affect the others; it is left out of the set and the scan goes
      // on.
      continue;
    }
    trusted.insert(name);
  }
  return trusted;
}

}  // namespace

ExternalPlugins discover_external_plugins(const Config& config, RunnerPidCell& runner_pid,
                                          const ExternalPluginOptions& options) {
  ExternalPlugins out;
  const std::string dir = paths::host_path(config.plugins_dir).string();
  if (std::optional<std::string> reason = check_trusted_dir(dir)) {
    log_error(kTarget, "Refusing to load Python plugins from untrusted directory",
              {{"plugins_dir", log_display(dir)}, {"reason", log_display(*reason)}});
    return out;
  }
  std::optional<std::set<std::string>> trusted = trusted_candidates(dir);
  // An unreadable directory and one with no accepted file end alike, before a runner process is
  // started for nothing.
  if (!trusted || trusted->empty()) return out;

  Result<std::unique_ptr<PluginRunner>> started = PluginRunner::start(runner_pid, options.runner);
  if (!started.ok()) {
    log_warn(kTarget, "Python plugin runner unavailable; skipping Python plugins",
             {{"error", log_display(started.error().display())}});
    return out;
  }
  auto shared = std::make_shared<SharedPluginRunner>(std::move(started).value());

  std::vector<PluginDescriptor> descriptors;
  // The list leaves the callback through the captured descriptors, and the returned Status carries
  // only success or the error.
  const Status listed = shared->with_runner([&](PluginRunner& runner) -> Status {
    Result<std::vector<PluginDescriptor>> list = list_plugins(runner, dir);
    if (!list.ok()) return std::move(list).error();
    descriptors = std::move(list).value();
    return {};
  });
  if (!listed.ok()) {
    log_warn(kTarget, "Python plugin discovery failed", {{"error", log_display(listed.error().display())}});
    // With no descriptors the loop below creates nothing, so a failed listing takes the same way
    // out as an empty one.
    descriptors.clear();
  } else {
    std::vector<std::string> unloaded;
    for (const std::string& name : *trusted) {
      // The match is on the bare file name as it stands in the directory, so the runner has to
      // report d.file without a path.
      const bool named = std::any_of(descriptors.begin(), descriptors.end(),
                                     [&](const PluginDescriptor& d) { return d.file == name; });
      if (!named) unloaded.push_back(name);  // the set is already in ascending byte order
    }
    if (!unloaded.empty()) {
      std::string joined;
      for (const std::string& name : unloaded) joined += (joined.empty() ? "" : ", ") + name;
      log_warn(kTarget,
               "Trusted .py files loaded no Python plugin; the runner refused them or they define no plugin class "
               "(raise log_level to debug for the per-entry reason)",
               {{"plugins_dir", log_display(dir)}, {"unloaded", log_display(joined)}});
    }
  }

  const std::string db_url = runner_db_url(config);
  Clock& clock = options.clock != nullptr ? *options.clock : real_clock();
  for (const PluginDescriptor& d : descriptors) {
    // The runner is given the directory, not the accepted names, so it may report a class from a
    // file that was rejected above. Two classes from one accepted file both pass and become two
    // plugins.
    if (trusted->count(d.file) == 0) {
      log_warn(kTarget, "Skipping Python plugin from untrusted file",
               {{"plugin", log_display(d.class_name)}, {"file", log_display(d.file)}});
      continue;
    }
    // The log shows both values: a declared order of 5 appears as order 5 and "Some(5)", a missing
    // one as kUnorderedPluginOrder and "None".
    const uint32_t order = d.order.value_or(kUnorderedPluginOrder);
    log_info(kTarget, "Discovered Python plugin",
             {{"plugin", log_display(d.class_name)},
              {"file", log_display(d.file)},
              {"order", LogValue(order)},
              {"declared_order", log_display(d.order ? "Some(" + std::to_string(*d.order) + ")" : "None")}});
    PythonPluginSetup setup;
    setup.class_name = d.class_name;
    setup.order = order;
    setup.period = d.period;
    setup.timeout = plugin_timeout_of(d);
    setup.plugin_config = load_plugin_config(config, d.class_name);
    setup.db_url = db_url;
    setup.is_user_plugin = true;
    // Each plugin receives its own copy of the shared pointer, which keeps the runner alive until
    // the last plugin is destroyed.
    out.plugins.push_back(std::make_unique<PythonPlugin>(std::move(setup), shared, clock));
  }
  out.runner = shared;
  // The builder's own hold ends here; with no plugin left the runner stops.
  return out;
}

void shutdown_external_runner(const std::weak_ptr<SharedPluginRunner>& runner) {
  // If the runner is already gone, lock() gives null and nothing happens; otherwise the temporary
  // hold keeps it from being destroyed while shutdown() runs.
  if (std::shared_ptr<SharedPluginRunner> held = runner.lock()) held->shutdown();
}

}  // namespace tessorim
