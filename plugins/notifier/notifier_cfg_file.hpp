// The notifier's ".cfg" files (StatsNotifier.cfg and the per-reseller
// files): "KEY=value" lines, blank lines and "#" comments skipped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessorim {

// Key to value, both trimmed; a later line with the same key wins.
using NotifierCfg = std::unordered_map<std::string, std::string>;

// The pairs of a ".cfg" text. Each line is trimmed of Unicode white space;
// empty lines, lines starting with "#" and lines without "=" are skipped;
// the key is the trimmed text before the first "=", the value the trimmed
// rest (it may hold further "=" and may be empty). Keys are case-sensitive.
NotifierCfg parse_notifier_cfg_text(std::string_view text);

// The pairs of a ".cfg" file; none when it cannot be read as UTF-8 text
// (missing, unreadable, not UTF-8). Logs nothing.
std::optional<NotifierCfg> read_notifier_cfg_file(const std::filesystem::path& path);

// The directory text without its trailing "/" characters.
std::string_view without_trailing_slashes(std::string_view dir);

// "<dir>/StatsNotifier.cfg" read and mapped to the daemon's lower-case
// setting names (NOTIFY_ADMIN -> notify_admin, REPORT_ADMIN_EMAIL ->
// email_admin, ...); other keys are dropped. An unreadable file gives an
// empty map.
std::unordered_map<std::string, std::string> load_stats_notifier_config(std::string_view plugin_config_dir);

}  // namespace tessorim
