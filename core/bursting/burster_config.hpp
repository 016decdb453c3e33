// The burster's settings file ZelLimitsBurster.cfg: its key=value line
// reader, shared with the burst watcher, and the parsed settings record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"

namespace tessorim {

inline constexpr std::string_view kBursterConfigLogTarget = "tessorim_plugins::burster::config";

// Key to value text of a .cfg file; keys no reader uses stay in it.
using CfgMap = std::map<std::string, std::string, std::less<>>;

// Reads a key=value file: lines split at line feeds (a carriage return
// before one dropped), each line at its first "=", key and value trimmed
// of Unicode white space; lines without "=" ignored, the last of a key
// wins. Fails with the I/O error of the read (missing, unreadable, not
// UTF-8). Logs nothing.
Result<CfgMap, IoError> read_cfg_file(const std::filesystem::path& path);
// The same rules over text already read.
CfgMap parse_cfg_text(std::string_view text);

// The parsed burster settings. Durations are whole seconds.
struct BursterConfig {
  bool bursting_enabled = false;
  std::string server_id;
  bool bursting_debug_mode = false;
  uint64_t bursting_quota_sec = 0;
  uint64_t bursting_quota_window_sec = 0;
  double bursting_cpu_multiplier = 0;
  double bursting_io_multiplier = 0;
  double bursting_idle_time_threshold = 0;
  uint64_t bursting_database_dump_period_sec = 0;
  uint64_t bursting_idle_time_samples_num = 0;

  bool operator==(const BursterConfig&) const = default;
};

// A refused settings file; displayed "BursterConfigError: <message>".
struct BursterConfigError {
  std::string message;
  std::string display() const { return "BursterConfigError: " + message; }
};

// A boolean setting: "true" in any case; missing or any other text false.
bool cfg_bool(const CfgMap& cfg, std::string_view key);

// Builds the settings from a read file; `config` gives the default server
// ID. Unparsable numbers are logged as one warning and count as missing.
// Fails with "Missing config keys: <keys>!", then "Invalid config values:
// <keys>!" (a multiplier that is not a positive finite number, a zero
// sample count), then "Bursting quota must be less than or equal to
// bursting quota window!".
Result<BursterConfig, BursterConfigError> read_burster_config(const CfgMap& cfg, const Config& config);

}  // namespace tessorim
