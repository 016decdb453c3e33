#include "plugins/snapshots/process_listing.hpp"

#include <optional>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"
#include "core/texts/utf8_case.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::process_listing";

// Length of the UTF-8 character that starts with byte `c` (1 for a byte
// that starts none; the text is valid UTF-8 here).
size_t char_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the id column ends in the header: just after the first "ID" (byte
// 2 without one), moved over the white space that follows. A header whose
// byte 2 is no character boundary has its boundary at its end.
size_t id_boundary(std::string_view header) {
  size_t b = header.find("ID");
  if (b != std::string_view::npos) {
    b += 2;
  } else if (header.size() < 2 || (header.size() > 2 && is_continuation(static_cast<unsigned char>(header[2])))) {
    return header.size();
  } else {
    b = 2;
  }
  while (b < header.size()) {
    const unsigned char c = static_cast<unsigned char>(header[b]);
    if (c < 0x80) {
      if (!is_unicode_whitespace(c)) break;
      ++b;
      continue;
    }
    const std::string_view rest = header.substr(b);
    const std::string_view trimmed = trim_unicode(rest.substr(0, char_len(c)));
    if (!trimmed.empty()) break;
    b += char_len(c);
  }
  return b;
}

// A line is a container line when a digit starts before the boundary; a
// line too short for the boundary, or cut by it inside a character, is
// judged by its first character alone.
bool is_container_line(std::string_view line, size_t boundary) {
  if (line.size() < boundary || (boundary < line.size() && is_continuation(static_cast<unsigned char>(line[boundary]))))
    return is_digit(line[0]);
  for (size_t i = 0; i < boundary; ++i)
    if (is_digit(line[i])) return true;
  return false;
}

bool is_blank(std::string_view line) { return trim_unicode(line).empty(); }

// The tokens from `first` on, joined by one space and escaped: the value
// of the last column.
std::string rest_value(const std::vector<std::string_view>& tokens, size_t first) {
  std::string joined;
  for (size_t i = first; i < tokens.size(); ++i) {
    if (i > first) joined += ' ';
    joined.append(tokens[i]);
  }
  return escape_control_chars(joined);
}

std::optional<int64_t> parse_tid(std::string_view value) {
  auto n = parse_i64(value);
  if (!n.ok()) return std::nullopt;
  return n.value();
}

bool is_container_column(std::string_view name) { return name == "EP" || name == "PNO" || name == "TNO"; }

void parse_container_line(const std::vector<std::string_view>& tokens, const std::vector<std::string>& names,
                          ProcessListing& listing, std::optional<uint32_t>& current) {
  const auto id = parse_u32(tokens[0]);
  if (!id.ok()) return;
  ListedContainer entry;
  ColumnMap own;
  std::optional<int64_t> tid;
  const size_t paired = std::min(tokens.size(), names.size());
  for (size_t i = 0; i < paired; ++i) {
    const std::string& name = names[i];
    std::string value = i + 1 == names.size() ? rest_value(tokens, i) : std::string(tokens[i]);
    if (name == "ID") continue;
    if (name == "TID") {
      tid = parse_tid(value);
    } else if (is_container_column(name)) {
      entry.columns.insert_or_assign(name, std::move(value));
    } else {
      entry.columns.insert_or_assign(name, value);
      own.insert_or_assign(name, std::move(value));
    }
  }
  if (tid) entry.threads.emplace(*tid, std::move(own));
  listing.insert_or_assign(id.value(), std::move(entry));
  current = id.value();
}

void parse_process_line(const std::vector<std::string_view>& tokens, const std::vector<std::string>& names,
                        const std::vector<size_t>& process_columns, ProcessListing& listing,
                        const std::optional<uint32_t>& current) {
  ColumnMap thread;
  std::optional<int64_t> tid;
  if (tokens[0] == "---") {
    // The marker stands in the second column; every token is one column
    // to the right of where it would be on a container line.
    for (size_t i = 0; i < tokens.size() && i + 1 < names.size(); ++i) {
      const std::string& name = names[i + 1];
      if (is_container_column(name)) continue;
      std::string value = i + 2 == names.size() ? rest_value(tokens, i) : std::string(tokens[i]);
      if (name == "TID")
        tid = parse_tid(value);
      else
        thread.insert_or_assign(name, std::move(value));
      if (i + 2 == names.size()) break;
    }
  } else {
    for (size_t i = 0; i < tokens.size() && i < process_columns.size(); ++i) {
      const std::string& name = names[process_columns[i]];
      const bool last = i + 1 == process_columns.size();
      std::string value = last ? rest_value(tokens, i) : std::string(tokens[i]);
      if (name == "TID") tid = parse_tid(value);
      thread.insert_or_assign(name, std::move(value));
      if (last) break;
    }
  }
  thread.erase("PID");
  if (!tid || !current) return;
  auto it = listing.find(*current);
  if (it == listing.end()) return;
  it->second.threads.insert_or_assign(*tid, std::move(thread));
}

}  // namespace

const std::vector<std::string>& zelps_arguments() {
  static const std::vector<std::string> args = {
      "-c", "1", "-p", "-d", "-n", "-x", "-o", "id:10,ep:10,pno:10,pid:15,tno:5,tid:15,cpu:7,mem:15,com:256"};
  return args;
}

ProcessListing run_zelps(HelperRunner& runner, uint64_t timeout_secs) {
  const std::string program = paths::host_path(paths::kZelps).string();
  RunLimits limits;
  limits.stdout_cap = kZelpsOutputCap;
  limits.stderr_to_null = true;
  auto run = runner.run_limited(program, zelps_arguments(), timeout_secs, limits);
  if (!run.ok()) {
    const std::string& message = run.error().message;
    if (message.rfind("failed to spawn ", 0) == 0) return {};
    if (message.find(" timed out after ") != std::string::npos) {
      log_warn(kTarget, "zelps timed out; killed", {{"error", log_display(message)}, {"timeout_secs", timeout_secs}});
    } else {
      log_warn(kTarget, "failed to wait for zelps", {{"error", log_display(message)}});
    }
    return {};
  }
  const HelperOutput& output = run.value();
  if (output.stdout_truncated) {
    log_warn(kTarget, "zelps output exceeded cap; truncating", {{"max_bytes", kZelpsOutputCap}});
  } else if (!output.status.success()) {
    log_warn(kTarget, "zelps exited with error", {{"status", log_display(output.status.text())}});
    return {};
  }
  if (is_valid_utf8(output.stdout_bytes)) return parse_zelps_output(output.stdout_bytes);
  return parse_zelps_output(utf8_lossy(output.stdout_bytes));
}

ProcessListing parse_zelps_output(std::string_view text) {
  ProcessListing listing;
  size_t pos = 0;
  const auto next_line = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    return true;
  };

  std::string_view header;
  if (!next_line(header)) return listing;
  std::vector<std::string> names;
  for (std::string_view token : split_unicode_whitespace(header)) names.push_back(normalize_header_token(token));
  if (names.empty()) return listing;
  std::vector<size_t> process_columns;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] != "ID" && !is_container_column(names[i])) process_columns.push_back(i);
  const size_t boundary = id_boundary(header);

  std::optional<uint32_t> current;
  bool seen_container = false;
  std::string_view line;
  while (next_line(line)) {
    if (line.empty() || is_blank(line)) continue;
    const std::vector<std::string_view> tokens = split_unicode_whitespace(line);
    if (is_container_line(line, boundary)) {
      parse_container_line(tokens, names, listing, current);
      if (current) seen_container = true;
    } else if (seen_container) {
      parse_process_line(tokens, names, process_columns, listing, current);
    }
  }
  return listing;
}

std::string normalize_header_token(std::string_view token) {
  std::string name = utf8_to_upper(token);
  if (name == "COM") return "CMD";
  if (name == "SPEED") return "CPU";
  return name;
}

std::string escape_control_chars(std::string_view text) {
  const auto needs_escape = [&](size_t i) -> size_t {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return 1;
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return 2;
    }
    return 0;
  };
  size_t first = 0;
  while (first < text.size() && needs_escape(first) == 0) ++first;
  if (first == text.size()) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(text.substr(0, first));
  for (size_t i = first; i < text.size();) {
    const size_t len = needs_escape(i);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    const unsigned cp = len == 1 ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(text[i + 1]);
    out += "\\x";
    out += kHex[cp >> 4];
    out += kHex[cp & 0xF];
    i += len;
  }
  return out;
}

std::map<std::string, nlohmann::json> processes_to_json(const std::map<int64_t, ColumnMap>& threads) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& [tid, columns] : threads) out.emplace(std::to_string(tid), columns_to_json(columns));
  return out;
}

nlohmann::json columns_to_json(const ColumnMap& columns) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : columns) object[name] = value;
  return object;
}

}  // namespace tessorim
