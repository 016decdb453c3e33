// The notification preference tool's reading of the notifier's settings
// files: key=value lines, keys upper-cased, and its yes/no rule.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tessorim::statsnotifier {

using SettingsMap = std::map<std::string, std::string>;

// The key=value lines of a file: lines trimmed, "#" and ";" lines and
// lines without "=" skipped, keys trimmed and upper-cased, values trimmed,
// a later key replacing an earlier one. A missing, unreadable or non-UTF-8
// file gives the empty map.
SettingsMap read_key_value_file(const std::filesystem::path& path);

// True for Y, 1, YES and TRUE in any case; false for anything else and
// for an absent value.
bool is_truthy(const std::optional<std::string>& value);

// The value of `key` in `map`, if any.
std::optional<std::string> lookup(const SettingsMap& map, const std::string& key);

}  // namespace tessorim::statsnotifier
