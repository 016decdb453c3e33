// The two values the daemon computes for each external plugin before its
// init request: the database URL in the runner's form, and the plugin's
// settings object (the daemon's raw settings overlaid with the class's
// own settings file).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config.hpp"

namespace tessorim {

// The scheme rewrite of a database URL for the runner: "sqlite:/x" becomes
// "sqlite:////x", "sqlite:x" "sqlite:///x", "mysql://" "mysql+pymysql://",
// "postgres://" and "postgresql://" "postgresql+psycopg2://"; the rest of
// the URL is kept byte for byte, and other URLs are kept whole.
std::string runner_url_from(std::string_view database_url);

// runner_url_from applied to the daemon's database URL.
std::string runner_db_url(const Config& config);

// The directory of the plugin settings files: TESSORIM_PLUGIN_CONFIG_DIR
// when set and valid UTF-8, else the fixed directory; trailing "/" removed.
std::string plugin_config_dir();

// The settings object of one class: every raw daemon setting, then the
// key=value lines of "<dir>/<class>.cfg" replacing settings of the same
// name. An unreadable file adds nothing and logs nothing.
nlohmann::json load_plugin_config(const Config& config, std::string_view class_name);
nlohmann::json load_plugin_config_from(const Config& config, std::string_view class_name, std::string_view dir);

}  // namespace tessorim
