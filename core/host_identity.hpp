// Who sends a crash report: the package version, the host's system ID and
// the control panel's name, set as tags on the crash reporter's scope.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/tag_scope.hpp"

namespace tessorim {

// The package version when the version file cannot be read.
inline constexpr std::string_view kDefaultPackageVersion = "5.0.0";

// The trimmed contents of /usr/share/tessorim3/VERSION, or "5.0.0".
std::string read_package_version();
std::string read_package_version_from(const std::filesystem::path& version_file);

// "A-B.C" gives "A-B"; a version without "-" stays whole.
std::string short_version(std::string_view version);

// The system ID of /etc/sysconfig/rhn/systemid (the string value of its
// system_id member), or none when the file or the value is missing.
std::optional<std::string> read_system_id();
std::optional<std::string> read_system_id_from(const std::filesystem::path& systemid_file);
// The extraction on the file's text.
std::optional<std::string> parse_system_id(std::string_view text);

// Gives the control panel's name, "unknown" when it cannot be had.
using PanelNameProvider = std::function<std::string()>;

// Sets "server_id", "package_version", "system_id" (when found) and
// "Control Panel Name" on the scope, in that order. Never fails.
void error_report_tags(TagScope& scope, const std::string& server_id, const std::string& package_version,
                       const PanelNameProvider& panel_name);
// The same with an explicit system-ID file.
void error_report_tags(TagScope& scope, const std::string& server_id, const std::string& package_version,
                       const PanelNameProvider& panel_name, const std::filesystem::path& systemid_file);

}  // namespace tessorim
