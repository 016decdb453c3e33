/*
 * Builds what a plugin's init request needs from the daemon's configuration: a database URL with
 * its scheme rewritten, and a flat JSON object of settings. The settings start as a copy of the
 * raw configuration, and the class's own file is then laid over it, so the file wins on equal
 * names. Nothing is cached: the environment and the file are read again on each load.
 */
#include "plugins/bridge/runner_settings.hpp"

#include <cstdlib>

#include "core/db_url.hpp"
#include "core/host_paths.hpp"
#include "core/text_file.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string runner_url_from(std::string_view url) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (starts_with(url, kSqlite)) {
    std::string_view rest = url.substr(kSqlite.size());
    if (!rest.empty() && rest.front() == '/') {
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      return "sqlite:////" + std::string(rest);
    }
    return "sqlite:///" + std::string(rest);
  }
  if (starts_with(url, "mysql://")) return "mysql+pymysql://" + std::string(url.substr(8));
  if (starts_with(url, "postgres://")) return "postgresql+psycopg2://" + std::string(url.substr(11));
  if (starts_with(url, "postgresql://")) return "postgresql+psycopg2://" + std::string(url.substr(13));
  return std::string(url);
}

std::string runner_db_url(const Config& config) { return runner_url_from(database_url(config)); }

std::string plugin_config_dir() {
  std::string dir;
  const char* env = std::getenv("TESSORIM_PLUGIN_CONFIG_DIR");
  if (env != nullptr && is_valid_utf8(env)) {
    dir = env;
  } else {
    dir = paths::host_path(paths::kPluginConfigDir).string();
  }
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

nlohmann::json load_plugin_config(const Config& config, std::string_view class_name) {
  return load_plugin_config_from(config, class_name, plugin_config_dir());
}

nlohmann::json load_plugin_config_from(const Config& config, std::string_view class_name, std::string_view dir) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : config.raw) out[key] = value;

  // A class name comes from plugin code; one that could name a file
  // outside the settings directory gets no settings file at all.
  if (class_name.empty() || class_name.find('/') != std::string_view::npos ||
      class_name.find('\0') != std::string_view::npos)
    return out;
  Result<std::string, IoError> text = read_utf8_file(std::string(dir) + "/" + std::string(class_name) + ".cfg");
  // A class without a readable file still gets the raw settings.
  if (!text.ok()) return out;

  std::string_view rest = text.value();
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    // Section headers are skipped like comments, so keys of all sections share one namespace.
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
    // Only the first "=" splits: "opt = a=b" gives key "opt" and value "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // File values are stored as strings, with no number or boolean conversion; a repeated key
    // keeps its last value.
    out[std::string(trim_unicode(line.substr(0, eq)))] = std::string(trim_unicode(line.substr(eq + 1)));
  }
  return out;
}

}  // namespace tessorim
