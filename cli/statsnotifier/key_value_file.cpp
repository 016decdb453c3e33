/*
 * Reads settings text into a map and interprets its values. Keys are stored upper-cased but lookup
 * compares exactly, so callers must ask with upper-case names. A missing key comes back as no
 * value, which is_truthy takes as a no.
 */
#include "cli/statsnotifier/key_value_file.hpp"

#include <algorithm>

#include "core/text_file.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim::statsnotifier {

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  // std::toupper is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace

SettingsMap read_key_value_file(const std::filesystem::path& path) {
  SettingsMap map;
  auto text = read_utf8_file(path);
  if (!text.ok()) return map;
  std::string_view rest = text.value();
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = trim_unicode(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first "=", so "a = b=c" stores "b=c" under "A". An empty value is stored
    // too and keeps the map from being empty.
    map[upper(trim_unicode(line.substr(0, eq)))] = std::string(trim_unicode(line.substr(eq + 1)));
  }
  return map;
}

bool is_truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = upper(*value);
  return v == "Y" || v == "1" || v == "YES" || v == "TRUE";
}

std::optional<std::string> lookup(const SettingsMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace tessorim::statsnotifier
