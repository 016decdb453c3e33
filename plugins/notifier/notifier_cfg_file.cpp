/*
 * Turns "KEY=value" text into a map in three layers. The parser works on text alone, the file
 * reader adds loading and decoding, and the StatsNotifier loader keeps the listed keys and renames
 * them. Values stay raw text here, so judging a switch or number is left to whoever reads the map.
 * A failed read is nullopt from the reader but an empty map from the loader, whose caller cannot
 * tell it from a file with no listed key.
 */
#include "plugins/notifier/notifier_cfg_file.hpp"

#include <array>
#include <utility>

#include "core/text_file.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

// The keys StatsNotifier.cfg may set, with the setting names they become.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kStatsNotifierKeys = {{
    {"NOTIFY_ADMIN", "notify_admin"},
    {"NOTIFY_RESELLER", "notify_reseller"},
    {"NOTIFY_CUSTOMER", "notify_customer"},
    {"NOTIFY_INCLUDE_RESELLER_CUSTOMER", "notify_reseller_customers"},
    {"NOTIFY_CPU", "notify_cpu"},
    {"NOTIFY_IO", "notify_io"},
    {"NOTIFY_IOPS", "notify_iops"},
    {"NOTIFY_MEMORY", "notify_memory"},
    {"NOTIFY_EP", "notify_ep"},
    {"NOTIFY_NPROC", "notify_nproc"},
    {"NOTIFY_MIN_FAULTS_ADMIN", "notify_min_faults_admin"},
    {"NOTIFY_MIN_FAULTS_USER", "notify_min_faults_user"},
    {"NOTIFY_INTERVAL_ADMIN", "notify_interval_admin"},
    {"NOTIFY_INTERVAL_USER", "notify_interval_user"},
    {"NOTIFY_FROM_EMAIL", "notify_from_email"},
    {"REPORT_ADMIN_EMAIL", "email_admin"},
}};

}  // namespace

NotifierCfg parse_notifier_cfg_text(std::string_view text) {
  NotifierCfg out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = trim_unicode(text.substr(pos, end - pos));
    // For a last line without a newline, end is text.size(), so pos passes the size and the loop
    // stops.
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first "=" splits: "A = b=c" stores "b=c" under "A".
    out.insert_or_assign(std::string(trim_unicode(line.substr(0, eq))), std::string(trim_unicode(line.substr(eq + 1))));
  }
  return out;
}

std::optional<NotifierCfg> read_notifier_cfg_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text.ok()) return std::nullopt;
  return parse_notifier_cfg_text(text.value());
}

std::string_view without_trailing_slashes(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir;
}

std::unordered_map<std::string, std::string> load_stats_notifier_config(std::string_view plugin_config_dir) {
  std::unordered_map<std::string, std::string> out;
  const std::string path = std::string(without_trailing_slashes(plugin_config_dir)) + "/StatsNotifier.cfg";
  auto cfg = read_notifier_cfg_file(path);
  if (!cfg) return out;
  for (const auto& [key, name] : kStatsNotifierKeys) {
    auto it = cfg->find(std::string(key));
    // Absent keys stay absent instead of becoming empty, so a reader can still apply its own
    // default.
    if (it != cfg->end()) out.insert_or_assign(std::string(name), it->second);
  }
  return out;
}

}  // namespace tessorim
