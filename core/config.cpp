/*
 * Turns key=value settings text into a Config and picks the file it comes from.
 * load_config_checked runs the whole path: load_config_from chooses between the settings file and
 * its read-only copy, parse_config walks the lines, and apply_setting converts one value at a time
 * over the defaults. The chosen path travels with the result, because the later check for an
 * exposed password needs that file's mode. A number or database type that does not parse ends the
 * load with an error, so callers get a complete Config or none.
 */
#include "core/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_core::config";
constexpr size_t kServerIdMaxChars = 255;
constexpr uint32_t kDefaultDomainRetentionDays = 7;
// Group write or execute, or any bit for others.
constexpr mode_t kExposedModeBits = 037;

// Decodes one code point of valid UTF-8 text starting at text[i].
size_t next_code_point(std::string_view text, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The clamp keeps the reads below inside the text when its last sequence is cut short. The
  // length stays at least 1, which is what moves map_code_points forward.
  len = std::min(len, text.size() - i);
  // The lead byte gives its low bits and each following byte six more: C4 B1 starts as 0x04, then
  // (0x04 << 6) | 0x31 makes 0x131, the dotless i.
  cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return len;
}

// `text` with each code point replaced by what `map(cp, bytes, out)`
// appends to `out`, `bytes` being the code point's own UTF-8 bytes.
template <typename Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  // Neither mapping used here makes text longer: U+FB03 takes three bytes and becomes the three of
  // FFI, so this one reservation is enough.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = next_code_point(text, i, cp);
    map(cp, text.substr(i, len), out);
    i += len;
  }
  return out;
}

// The full Unicode upper-case mapping, as far as it matters for comparing
// with ASCII words: ASCII letters map as usual, and the few non-ASCII
// characters whose upper case is pure ASCII (dotless i, long s, the Latin
// ligatures) map to it. Every other character stays non-ASCII, exactly as
// its real upper case would, so it can never equal an ASCII word.
std::string upper_for_match(std::string_view text) {
  return map_code_points(text, [](char32_t cp, std::string_view bytes, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp);
      return;
    }
    switch (cp) {
      case 0x0131: out += "I"; break;
      case 0x017F: out += "S"; break;
      case 0xFB00: out += "FF"; break;
      case 0xFB01: out += "FI"; break;
      case 0xFB02: out += "FL"; break;
      case 0xFB03: out += "FFI"; break;
      case 0xFB04: out += "FFL"; break;
      case 0xFB05:
      case 0xFB06: out += "ST"; break;
      default: out.append(bytes);
    }
  });
}

// The lower-case counterpart: the Kelvin sign is the one non-ASCII
// character whose lower case is ASCII.
std::string lower_for_match(std::string_view text) {
  return map_code_points(text, [](char32_t cp, std::string_view bytes, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    } else if (cp == 0x212A) {
      out += 'k';
    } else {
      out.append(bytes);
    }
  });
}

// Anything outside the list is false, so an empty value or "on" leaves the option off.
bool yes_list_flag(std::string_view value) {
  const std::string v = upper_for_match(value);
  return v == "Y" || v == "1" || v == "YES" || v == "TRUE";
}

// The reverse default of yes_list_flag: whatever is not listed is true, including an empty value,
// "off" and "f".
bool short_no_list_flag(std::string_view value) {
  const std::string v = upper_for_match(value);
  return !(v == "FALSE" || v == "NO" || v == "N" || v == "0");
}

// Differs from short_no_list_flag only in that "f" and "off" also count as false; merging the two
// would change what normalized_user_cpu accepts.
bool long_no_list_flag(std::string_view value) {
  const std::string v = upper_for_match(value);
  return !(v == "FALSE" || v == "NO" || v == "N" || v == "0" || v == "F" || v == "OFF");
}

// An unrecognised word, "yes" and "true" among them, selects Auto instead of failing the load.
LitespeedMode litespeed_mode(std::string_view value) {
  const std::string v = lower_for_match(value);
  if (v == "1" || v == "on") return LitespeedMode::On;
  if (v == "0" || v == "off") return LitespeedMode::Off;
  return LitespeedMode::Auto;
}

// The message repeats the value as written. The callers here pass numeric settings only, so
// connect_string does not end up in it.
CoreError invalid_value(std::string_view key, std::string_view value) {
  return CoreError::config("Invalid " + std::string(key) + ": " + std::string(value));
}

// T is deduced from the field and from the parser's result alike, so a parser of another width
// than the field does not compile. On failure the field keeps its value.
template <typename T>
Status parse_number_into(T& field, Result<T, std::string> parsed, std::string_view key, std::string_view value) {
  if (!parsed.ok()) return invalid_value(key, value);
  field = parsed.value();
  return {};
}

// Applies one known key's value handling; unknown keys are left alone.
Status apply_setting(Config& c, std::string_view key, std::string_view value) {
  // Keys are compared exactly, letter case included. A repeated key is applied again, so the later
  // line overwrites the earlier one.
  if (key == "db_type") {
    auto t = parse_db_type(value);
    if (!t.ok()) return t.error();
    c.db_type = t.value();
  } else if (key == "connect_string") {
    c.connect_string = std::string(value);
  } else if (key == "db_name") {
    c.db_name = std::string(value);
  } else if (key == "sqlite_db_path" || key == "db_path") {
    // Both spellings write the same field, and an empty value leaves the path set so far, or the
    // default, in place.
    if (!value.empty()) c.sqlite_db_path = std::string(value);
  } else if (key == "db_timeout") {
    return parse_number_into(c.db_timeout, parse_u64(value), key, value);
  } else if (key == "server_id") {
    c.server_id = std::string(utf8_prefix_chars(value, kServerIdMaxChars));
  } else if (key == "plugins") {
    c.plugins_dir = std::string(value);
  } else if (key == "interval") {
    return parse_number_into(c.interval, parse_u64(value), key, value);
  } else if (key == "timeout") {
    return parse_number_into(c.timeout, parse_u64(value), key, value);
  } else if (key == "aggregation_period") {
    return parse_number_into(c.aggregation_period, parse_u64(value), key, value);
  } else if (key == "keep_history_days") {
    return parse_number_into(c.keep_history_days, parse_u32(value), key, value);
  } else if (key == "keep_history_days_domain") {
    // The field is optional, to tell "not set" from a number, so parse_number_into cannot deduce
    // one T for it and the steps are written out.
    auto n = parse_u32(value);
    if (!n.ok()) return invalid_value(key, value);
    c.keep_history_days_domain = n.value();
  } else if (key == "period_between_incidents") {
    return parse_number_into(c.period_between_incidents, parse_i64(value), key, value);
  } else if (key == "max_snapshots_per_incident") {
    return parse_number_into(c.max_snapshots_per_incident, parse_i64(value), key, value);
  } else if (key == "snapshots_per_minute") {
    auto n = parse_i64(value);
    if (!n.ok()) return invalid_value(key, value);
    // Out-of-range numbers are pulled into range, not refused: 0 and -5 both become 1. Only text
    // that is no number fails.
    c.snapshots_per_minute = std::max<int64_t>(n.value(), 1);
  } else if (key == "compresslevel") {
    auto n = parse_i32(value);
    if (!n.ok()) return invalid_value(key, value);
    // Limited to 1 through 9 in the same way: 0 becomes 1 and 12 becomes 9.
    c.snapshot_compress_level = std::clamp<int32_t>(n.value(), 1, 9);
  } else if (key == "collect_usernames") {
    c.collect_usernames = yes_list_flag(value);
  } else if (key == "normalized_user_cpu") {
    c.normalized_user_cpu = short_no_list_flag(value);
  } else if (key == "use_big_uids") {
    c.use_big_uids = yes_list_flag(value);
  } else if (key == "hide_zel_more_than_maxuid") {
    c.hide_zel_more_than_maxuid = long_no_list_flag(value);
  } else if (key == "disable_mysql_snapshots") {
    c.disable_mysql_snapshots = yes_list_flag(value);
  } else if (key == "disable_snapshots") {
    c.disable_snapshots = yes_list_flag(value);
  } else if (key == "litespeed") {
    c.litespeed = litespeed_mode(value);
  } else if (key == "mode") {
    c.mode = std::string(value);
  } else if (key == "vexator_mode") {
    c.vexator_mode = std::string(value);
  } else if (key == "log_level" || key == "logging_level" || key == "logging") {
    const std::string lower = lower_for_match(value);
    // The folded form is what gets stored, so "INFO" is kept as "info". An unknown level only logs
    // a warning, where a bad number would end the load.
    if (lower == "info" || lower == "warn" || lower == "trace" || lower == "debug" || lower == "error") {
      c.log_level = lower;
    } else {
      log_warn(kTarget, "Unknown log_level '" + std::string(value) + "', using default 'info'");
    }
  } else if (key == "env") {
    c.env = std::string(value);
  }
  return {};
}

// stat needs search permission on the directories but no read permission on the file, so an
// unreadable file still counts as existing. load_config_from relies on that to reach its fallback.
// Any stat failure, not just a missing file, gives false.
bool file_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<LoadedConfig> parse_from(const std::string& text, const std::filesystem::path& source) {
  auto parsed = parse_config(text);
  if (!parsed.ok()) return std::move(parsed).error();
  return LoadedConfig{std::move(parsed).value(), source};
}

}  // namespace

std::string_view db_type_name(DbType type) {
  switch (type) {
    case DbType::Sqlite: return "Sqlite";
    case DbType::Mysql: return "Mysql";
    case DbType::Postgresql: return "Postgresql";
  }
  // Reached only by a value with no case above. Leaving out a default label lets compilers warn
  // about an enumerator that was forgotten.
  return "Sqlite";
}

Config default_config() { return Config{}; }

// Letter case is ignored, so the names db_type_name gives parse back to the same type. Empty or
// unknown text is an error, which apply_setting passes on to end the parse.
Result<DbType> parse_db_type(std::string_view value) {
  const std::string lower = lower_for_match(value);
  if (lower == "sqlite") return DbType::Sqlite;
  if (lower == "mysql") return DbType::Mysql;
  if (lower == "postgres" || lower == "postgresql") return DbType::Postgresql;
  return CoreError::config("Unknown db_type: " + std::string(value));
}

Result<Config> parse_config(std::string_view text) {
  Config config = default_config();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline is still handled: pos then moves to the end of the text and
    // the loop stops.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = trim_unicode(line);
    // Section headers are skipped like comments, so a key means the same in every section. A '#'
    // or ';' starts a comment only at the front of a line; after a value it belongs to the value.
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
    // The first '=' splits the line, so a value may hold more of them: "connect_string = a?b=c"
    // gives "a?b=c". A line without one is ignored.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_unicode(line.substr(0, eq));
    std::string_view value = trim_unicode(line.substr(eq + 1));

    // Recorded before the key is looked at, so raw also holds keys that apply_setting does not
    // know.
    config.raw[std::string(key)] = std::string(value);
    if (Status s = apply_setting(config, key, value); !s.ok()) return std::move(s).error();
  }

  // Checked after the last line, so only the final values count: "interval=0" followed by
  // "interval=30" passes.
  if (config.interval == 0) return CoreError::config("interval must be > 0 (got 0)");
  if (config.timeout == 0) return CoreError::config("timeout must be > 0 (got 0)");
  if (config.aggregation_period == 0) return CoreError::config("aggregation_period must be > 0 (got 0)");
  return config;
}

Result<LoadedConfig> load_config_from(const std::filesystem::path& settings,
                                      const std::filesystem::path& readonly,
                                      const ConfigFileReader& reader) {
  // An existing settings file decides alone: its values are not merged with the read-only copy,
  // and a parse error in it is returned without trying that copy.
  if (file_exists(settings)) {
    auto text = reader(settings);
    if (text.ok()) return parse_from(text.value(), settings);
    const int code = text.error().code();
    // Only a refused permission leads to the fallback. Other failures, such as a read error or bad
    // text, are reported, so that older or differing settings do not silently take over.
    if (code != EPERM && code != EACCES) return CoreError::io(std::move(text).error());
    // A process that may not read the settings file (for example a tool run
    // for a reseller) falls back to the read-only copy.
    auto fallback = reader(readonly);
    if (fallback.ok()) return parse_from(fallback.value(), readonly);
    // When the copy cannot be read either, the error returned is the one from the settings file,
    // which is the file that was meant to be used.
    return CoreError::io(std::move(text).error());
  }
  if (file_exists(readonly)) {
    auto text = reader(readonly);
    if (!text.ok()) return CoreError::io(std::move(text).error());
    return parse_from(text.value(), readonly);
  }
  log_warn(kTarget, "Config file not found at " + settings.string() + ", using defaults");
  // No file was read here, yet source_path still needs a value. It names the path that file_exists
  // has just failed to find, and warn_if_credentials_exposed returns quietly when its own stat
  // fails.
  return LoadedConfig{default_config(), readonly};
}

Result<LoadedConfig> load_config() {
  const auto settings = paths::host_path(paths::kSettingsFile);
  const auto readonly = paths::host_path(paths::kSettingsReadonly);
  return load_config_from(settings, readonly, read_utf8_file);
}

// Takes what lies between the first ':' and the last '@', so a password may contain '@':
// "user:p@ss@host" gives "p@ss". Empty means no password was found. The result is a view into the
// argument and must not outlive it.
std::string_view connect_string_password(std::string_view connect_string) {
  size_t at = connect_string.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view user_part = connect_string.substr(0, at);
  size_t colon = user_part.find(':');
  if (colon == std::string_view::npos) return {};
  return user_part.substr(colon + 1);
}

void warn_if_credentials_exposed(const Config& config, const std::filesystem::path& source_path) {
  struct stat st;
  if (::stat(source_path.c_str(), &st) != 0) return;
  if (connect_string_password(config.connect_string).empty()) return;
  // With the mask 037, modes 0600 and 0640 pass, while 0644 leaves 04 and 0660 leaves 020, and
  // both warn. Group read alone is accepted.
  if ((st.st_mode & kExposedModeBits) == 0) return;
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
  log_warn(kTarget, "password-bearing connect_string loaded from " + source_path.string() +
                        " with group/other-accessible mode " + mode +
                        "; restrict it to 0600 or 0640 so local users cannot read the DB credentials");
}

Result<Config> load_config_checked() {
  auto loaded = load_config();
  if (!loaded.ok()) return std::move(loaded).error();
  // Runs before the return because only the Config part is handed on and source_path is dropped.
  // It can only log; an exposed file does not stop the load.
  warn_if_credentials_exposed(loaded.value(), loaded->source_path);
  return Config(std::move(loaded).value());
}

// Domain history is not kept longer than the general history: 30 configured against
// keep_history_days 14 gives 14, and an unset value with keep_history_days 3 gives 3, not the
// default 7.
uint32_t effective_domain_retention_days(const Config& config) {
  return std::min(config.keep_history_days_domain.value_or(kDefaultDomainRetentionDays), config.keep_history_days);
}

std::string describe_effective_config(const Config& c) {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  const uint32_t configured = c.keep_history_days_domain.value_or(kDefaultDomainRetentionDays);
  const std::string source = c.keep_history_days_domain.has_value() ? "configured" : "default";
  // Shows why the effective number differs from the configured one: 30 configured with
  // keep_history_days 10 prints "10(capped from configured:30)", while an unset value that fits
  // prints "7(default)".
  const std::string mark =
      configured > c.keep_history_days ? "capped from " + source + ":" + std::to_string(configured) : source;

  // connect_string is left out, which keeps its password from the returned line. Labels carry
  // their own colon, since the loop below joins label and value directly.
  const std::pair<const char*, std::string> items[] = {
      {"db_type:", std::string(db_type_name(c.db_type))},
      {"collect_usernames:", flag(c.collect_usernames)},
      {"server_id:", c.server_id},
      {"plugins_dir:", c.plugins_dir},
      {"db_timeout:", std::to_string(c.db_timeout)},
      {"timeout:", std::to_string(c.timeout)},
      {"aggregation_period:", std::to_string(c.aggregation_period)},
      {"keep_history_days:", std::to_string(c.keep_history_days)},
      {"keep_history_days_domain:", std::to_string(effective_domain_retention_days(c)) + "(" + mark + ")"},
      {"mode:", c.mode},
      {"vexator_mode:", c.vexator_mode},
      {"normalized_user_cpu:", flag(c.normalized_user_cpu)},
      {"period_between_incidents:", std::to_string(c.period_between_incidents)},
      {"max_snapshots_per_incident:", std::to_string(c.max_snapshots_per_incident)},
      {"use_big_uids:", flag(c.use_big_uids)},
      {"hide_zel_more_than_maxuid:", flag(c.hide_zel_more_than_maxuid)},
      {"disable_mysql_snapshots:", flag(c.disable_mysql_snapshots)},
      {"disable_snapshots:", flag(c.disable_snapshots)},
      {"snapshot_compress_level:", std::to_string(c.snapshot_compress_level)},
      {"snapshots_per_minute:", std::to_string(c.snapshots_per_minute)},
      {"log_level:", c.log_level},
  };
  std::string line;
  for (const auto& [label, value] : items) {
    if (!line.empty()) line += ", ";
    line += label;
    line += value;
  }
  return line;
}

}  // namespace tessorim
