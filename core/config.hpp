// The daemon settings file /etc/sysconfig/tessorim2: its record with the
// defaults, the parser with its checks, the loader that falls back to the
// ".readonly" sibling, and the one-line summary the daemon logs at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"

namespace tessorim {

// The statistics database backend chosen by `db_type`.
enum class DbType { Sqlite = 0, Mysql = 1, Postgresql = 2 };

// "Sqlite", "Mysql" or "Postgresql" (display and debug form alike).
std::string_view db_type_name(DbType type);

// The three-state `litespeed` setting.
enum class LitespeedMode { Off = 0, On = 1, Auto = 2 };

// The settings record. Paths are kept as written in the file; whoever
// opens one resolves it on the host.
struct Config {
  DbType db_type = DbType::Sqlite;
  std::string connect_string = "localhost/tessorim2";
  std::string db_name = "tessorim2";
  std::string sqlite_db_path = "/var/zel/tessorim2.db";
  uint64_t db_timeout = 60;
  std::string server_id = "localhost";
  std::string plugins_dir = "/usr/share/tessorim/plugins";
  uint64_t interval = 5;
  uint64_t timeout = 5;
  uint64_t aggregation_period = 60;
  uint32_t keep_history_days = 30;
  std::optional<uint32_t> keep_history_days_domain;
  int64_t period_between_incidents = 300;
  int64_t max_snapshots_per_incident = 10;
  int64_t snapshots_per_minute = 2;
  int32_t snapshot_compress_level = 1;
  bool collect_usernames = false;
  bool normalized_user_cpu = true;
  bool use_big_uids = false;
  bool hide_zel_more_than_maxuid = true;
  bool disable_mysql_snapshots = false;
  bool disable_snapshots = false;
  LitespeedMode litespeed = LitespeedMode::Auto;
  std::string mode = "v1";
  std::string vexator_mode = "none";
  std::string log_level = "info";
  std::string env = "production";
  // Every accepted key=value pair of the file, trimmed; the last of a
  // repeated key wins. Other modules read their own keys from here.
  std::unordered_map<std::string, std::string> raw;
};

// A loaded record with the file it came from. It is a Config itself, so
// callers that only want the settings use it (or slice it) as one.
struct LoadedConfig : Config {
  std::filesystem::path source_path;
  const Config& config() const { return *this; }
};

// Reads a whole file as UTF-8 text; the loader's seam for tests.
using ConfigFileReader = std::function<Result<std::string, IoError>(const std::filesystem::path&)>;

// Every default, with an empty `raw`.
Config default_config();

// Parses the file's text over the defaults. Fails with CoreError::Config
// at the first bad value, or when interval, timeout or aggregation_period is 0.
Result<Config> parse_config(std::string_view text);

// "sqlite", "mysql", "postgres"/"postgresql" in any case; otherwise
// CoreError::Config "Unknown db_type: <value>".
Result<DbType> parse_db_type(std::string_view value);

// Loads the host's settings file, falling back to its ".readonly" sibling
// when it may not be read or is absent, and to the defaults (with a
// warning) when neither exists. Read errors are CoreError::Io.
Result<LoadedConfig> load_config();

// load_config on explicit paths, with the file reader as a seam.
Result<LoadedConfig> load_config_from(const std::filesystem::path& settings,
                                      const std::filesystem::path& readonly,
                                      const ConfigFileReader& reader);

// The daemon's form: load_config, then warn when a password-bearing
// connect_string sits in a file that group or others may read.
Result<Config> load_config_checked();

// The credential check of load_config_checked on a loaded record.
void warn_if_credentials_exposed(const Config& config, const std::filesystem::path& source_path);

// The password part of a connect string ("" when there is none).
std::string_view connect_string_password(std::string_view connect_string);

// The per-domain retention in effect: keep_history_days_domain or 7,
// never more than keep_history_days.
uint32_t effective_domain_retention_days(const Config& config);

// The one-line summary of the effective settings; does not log.
std::string describe_effective_config(const Config& config);

}  // namespace tessorim
