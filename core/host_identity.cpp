/*
 * Gathers what identifies the host in an error report and sets it as tags on a scope. The readers
 * without a path argument resolve a fixed path through host_path and pass it to their _from form,
 * which does the reading. The system ID is found by searching the text for fixed markers, not by
 * parsing XML, so the markers must appear exactly as written.
 */
#include "core/host_identity.hpp"

#include "core/host_paths.hpp"
#include "core/text_file.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kSystemIdMember = "<name>system_id</name>";
constexpr std::string_view kStringOpen = "<string>";
constexpr std::string_view kStringClose = "</string>";

// The text after the first `marker`, up to the next `stop` or the end.
std::optional<std::string_view> section_after(std::string_view text, std::string_view marker, std::string_view stop) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  // When `stop` does not occur, find gives npos and substr keeps everything to the end.
  return rest.substr(0, rest.find(stop));
}

}  // namespace

std::string read_package_version_from(const std::filesystem::path& version_file) {
  auto text = read_utf8_file(version_file);
  // The default stands in for a failed read only; a readable file is used as it is, trimmed.
  if (!text.ok()) return std::string(kDefaultPackageVersion);
  return std::string(trim_unicode(text.value()));
}

std::string read_package_version() { return read_package_version_from(paths::host_path(paths::kPackageVersion)); }

std::string short_version(std::string_view version) {
  size_t dash = version.find('-');
  if (dash == std::string_view::npos) return std::string(version);
  std::string_view after = version.substr(dash + 1);
  // Only the part after the first dash is cut at its first dot, so "1.2-3.4" gives "1.2-3" and
  // "1.2-3" stays the same.
  return std::string(version.substr(0, dash)) + "-" + std::string(after.substr(0, after.find('.')));
}

std::optional<std::string> parse_system_id(std::string_view text) {
  // The marker doubles as the stop, so the search for the value ends where another system_id
  // member begins. For "<name>system_id</name><value><string>ID-7</string>" the steps below give
  // "ID-7".
  auto member = section_after(text, kSystemIdMember, kSystemIdMember);
  if (!member) return std::nullopt;
  auto value = section_after(*member, kStringOpen, kStringOpen);
  if (!value) return std::nullopt;
  std::string_view id = trim_unicode(value->substr(0, value->find(kStringClose)));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> read_system_id_from(const std::filesystem::path& systemid_file) {
  auto text = read_utf8_file(systemid_file);
  if (!text.ok()) return std::nullopt;
  return parse_system_id(text.value());
}

std::optional<std::string> read_system_id() { return read_system_id_from(paths::host_path(paths::kSystemId)); }

void error_report_tags(TagScope& scope, const std::string& server_id, const std::string& package_version,
                       const PanelNameProvider& panel_name, const std::filesystem::path& systemid_file) {
  scope.set_tag("server_id", server_id);
  scope.set_tag("package_version", package_version);
  if (auto id = read_system_id_from(systemid_file)) scope.set_tag("system_id", *id);
  // An empty std::function throws when called, so it is tested first and ends up as "unknown",
  // like an empty name.
  std::string panel = panel_name ? panel_name() : std::string();
  scope.set_tag("Control Panel Name", panel.empty() ? "unknown" : panel);
}

void error_report_tags(TagScope& scope, const std::string& server_id, const std::string& package_version,
                       const PanelNameProvider& panel_name) {
  error_report_tags(scope, server_id, package_version, panel_name, paths::host_path(paths::kSystemId));
}

}  // namespace tessorim
