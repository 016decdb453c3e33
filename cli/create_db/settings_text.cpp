/*
 * Splits the settings text into lines, passes each through the one-line rule and joins the results
 * with line feeds. The `replaced` flag is shared by all those calls and is only ever set, so one
 * match anywhere prevents the append at the end.
 */
#include "cli/create_db/settings_text.hpp"

#include <vector>

#include "core/texts/utf8.hpp"

namespace tessorim::create_db {

std::string replace_server_id_line(std::string_view line, std::string_view new_id, bool& replaced) {
  std::string_view trimmed = trim_unicode(line);
  size_t eq = trimmed.find('=');
  // The whole key must match, so "server_id = a" is replaced while "#server_id=a" is kept.
  if (eq != std::string_view::npos && trim_unicode(trimmed.substr(0, eq)) == "server_id") {
    replaced = true;
    return "server_id=" + std::string(new_id);
  }
  return std::string(line);
}

std::string rewrite_server_id_text(std::string_view old_text, std::string_view new_id) {
  // Lines end with "\n" or "\r\n"; the last one may have no ending.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < old_text.size()) {
    size_t nl = old_text.find('\n', start);
    size_t end = nl == std::string_view::npos ? old_text.size() : nl;
    std::string_view line = old_text.substr(start, end - start);
    // A carriage return is dropped only before a line feed; one that ends an unterminated last
    // line is kept.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  bool replaced = false;
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += replace_server_id_line(lines[i], new_id, replaced);
  }
  if (!replaced) {
    if (text.empty() || text.back() != '\n') text += '\n';
    text += "server_id=" + std::string(new_id) + "\n";
  }
  // Joining puts no line feed after the last line, so the old final one is restored here:
  // "server_id=a\n" becomes "server_id=b\n", while "server_id=a" stays without an ending.
  bool old_ended = !old_text.empty() && old_text.back() == '\n';
  if (old_ended && (text.empty() || text.back() != '\n')) text += '\n';
  return text;
}

}  // namespace tessorim::create_db
