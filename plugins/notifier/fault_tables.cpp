/*
 * Turns account fault rows into a text table and an HTML table, and domain counts into a log line.
 * Both tables take their fault columns from fault_column_titles and decide on the Name column with
 * has_distinct_display_names, so they show the same cells. Within a table, the header and the rows
 * emit cells under the same conditions and in the same order; a change to one side must be made on
 * the other or the columns stop lining up.
 */
#include "plugins/notifier/fault_tables.hpp"

#include <array>

#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

// Ties one fault count to its switch, its limit and both headers. The switch is a pointer to
// member, so the table can be constant and still be applied to any FaultKindSwitches.
struct FaultKind {
  std::string_view fault_key;
  bool FaultKindSwitches::*kind;
  std::string_view limit_title;
  std::string_view limit_key;
  std::string_view fault_title;
};

// The order here is the column order of the tables. VMem and PMem share the memory switch, yet
// each gets its own columns. The keys must match kAccountFaultColumns letter for letter, or cell
// finds nothing.
constexpr std::array<FaultKind, 7> kKinds = {{
    {"CPUf", &FaultKindSwitches::cpu, "CPU Limit, %", "lCPU", "CPU Faults"},
    {"VMemF", &FaultKindSwitches::memory, "VMem Limit, KB", "lVMem", "VMem Faults"},
    {"PMemF", &FaultKindSwitches::memory, "PMem Limit, KB", "lPMem", "PMem Faults"},
    {"EPf", &FaultKindSwitches::ep, "EP Limit", "lEP", "EP Faults"},
    {"NprocF", &FaultKindSwitches::nproc, "NPROC Limit", "lNproc", "NPROC Faults"},
    {"IOf", &FaultKindSwitches::io, "IO Limit, KB/s", "lIO", "IO Faults"},
    {"IOPSf", &FaultKindSwitches::iops, "IOPS Limit", "lIOPS", "IOPS Faults"},
}};

const std::string* cell(const AccountFaultRow& row, std::string_view name) {
  for (const auto& [key, value] : row)
    if (key == name) return &value;
  return nullptr;
}

std::string_view id_text(const AccountFaultRow& row) {
  const std::string* id = cell(row, "id");
  return id ? std::string_view(*id) : std::string_view("0");
}

// An id that is not an integer is looked up as uid 0. The result points into the map and is null
// without a map or a matching user.
const UserInfo* user_of(const AccountFaultRow& row, const FaultUserMap* users) {
  if (users == nullptr) return nullptr;
  auto id = parse_i64(id_text(row));
  const uint64_t uid = id.ok() ? static_cast<uint64_t>(id.value()) : 0;
  auto it = users->find(uid);
  return it == users->end() ? nullptr : &it->second;
}

// The user's trimmed display name when it differs from the trimmed user
// name, else empty.
std::string_view distinct_name(const UserInfo& user) {
  const std::string_view display = trim_unicode(user.display_name);
  // Both sides are trimmed, so "anna " and "anna" count as the same name.
  if (display.empty() || display == trim_unicode(user.username)) return {};
  return display;
}

std::string_view name_cell(const AccountFaultRow& row, const FaultUserMap* users) {
  const UserInfo* user = user_of(row, users);
  return user ? distinct_name(*user) : std::string_view();
}

// Appends the text and blanks up to `width` Unicode scalar values.
void append_padded(std::string& out, std::string_view text, size_t width) {
  out += text;
  size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "José" is 5 bytes
  // but 4 characters, so a width of 15 adds 11 blanks.
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  // Longer text is left whole; the test also keeps the unsigned subtraction from wrapping round.
  if (chars < width) out.append(width - chars, ' ');
}

std::string_view value_or_zero(const AccountFaultRow& row, const std::string& key) {
  const std::string* v = cell(row, key);
  return v ? std::string_view(*v) : std::string_view("0");
}

}  // namespace

std::vector<FaultColumn> fault_column_titles(const std::vector<AccountFaultRow>& rows, const FaultKindSwitches& kinds) {
  std::vector<FaultColumn> out;
  for (const FaultKind& k : kKinds) {
    if (!(kinds.*k.kind)) continue;
    // Looks for one row with a positive count. With CPUf at 0 and 3 in two rows and IOf at 0 in
    // both, CPU gets its two columns and IO gets none.
    for (const AccountFaultRow& row : rows) {
      const std::string* v = cell(row, k.fault_key);
      if (v == nullptr) continue;
      auto n = parse_i64(*v);
      if (!n.ok() || n.value() <= 0) continue;
      out.push_back({std::string(k.limit_title), std::string(k.limit_key)});
      out.push_back({std::string(k.fault_title), std::string(k.fault_key)});
      // One hit is enough; going on would add the same pair again for every further row with
      // faults.
      break;
    }
  }
  return out;
}

bool has_distinct_display_names(const std::vector<AccountFaultRow>& rows, const FaultUserMap* users) {
  if (users == nullptr) return false;
  for (const AccountFaultRow& row : rows)
    if (!name_cell(row, users).empty()) return true;
  return false;
}

std::string faults_text_table(const std::vector<AccountFaultRow>& rows, const FaultKindSwitches& kinds,
                              const FaultUserMap* users) {
  const auto columns = fault_column_titles(rows, kinds);
  const bool names = has_distinct_display_names(rows, users);
  std::string out;
  append_padded(out, "UID", 8);
  if (users != nullptr) {
    out += ' ';
    append_padded(out, "Username", 15);
    out += ' ';
    append_padded(out, "Domain", 20);
    if (names) {
      out += ' ';
      append_padded(out, "Name", 20);
    }
  }
  for (const FaultColumn& c : columns) {
    out += ' ';
    append_padded(out, c.title, 15);
  }
  for (const AccountFaultRow& row : rows) {
    // The line feed goes before each row, so the last line has none after it.
    out += '\n';
    append_padded(out, id_text(row), 8);
    if (users != nullptr) {
      const UserInfo* user = user_of(row, users);
      out += ' ';
      // A row without a known user still gets blank padded cells, which keeps the later columns in
      // place.
      append_padded(out, user ? std::string_view(user->username) : std::string_view(), 15);
      out += ' ';
      append_padded(out, user ? std::string_view(user->domain) : std::string_view(), 20);
      if (names) {
        out += ' ';
        append_padded(out, name_cell(row, users), 20);
      }
    }
    for (const FaultColumn& c : columns) {
      out += ' ';
      append_padded(out, value_or_zero(row, c.key), 15);
    }
  }
  return out;
}

std::string faults_html_table(const std::vector<AccountFaultRow>& rows, const FaultKindSwitches& kinds,
                              const FaultUserMap* users) {
  using notifiers::html_escape;
  const auto columns = fault_column_titles(rows, kinds);
  const bool names = has_distinct_display_names(rows, users);
  std::string out = "<table border=\"1\" cellpadding=\"4\" cellspacing=\"0\">\n<tr><th>UID</th>";
  if (users != nullptr) {
    out += "<th>Username</th><th>Domain</th>";
    if (names) out += "<th>Name</th>";
  }
  for (const FaultColumn& c : columns) out += "<th>" + c.title + "</th>";
  out += "</tr>\n";
  for (const AccountFaultRow& row : rows) {
    out += "<tr><td>" + html_escape(id_text(row)) + "</td>";
    if (users != nullptr) {
      const UserInfo* user = user_of(row, users);
      out += "<td>" + html_escape(user ? user->username : std::string()) + "</td><td>" +
             html_escape(user ? user->domain : std::string()) + "</td>";
      if (names) out += "<td>" + html_escape(name_cell(row, users)) + "</td>";
    }
    for (const FaultColumn& c : columns) out += "<td>" + html_escape(value_or_zero(row, c.key)) + "</td>";
    out += "</tr>\n";
  }
  out += "</table>";
  return out;
}

namespace notifiers {

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again: "a<b & c" gives "a&lt;b &amp; c".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace notifiers

std::string domain_fault_summary(const DomainFaultCounts& counts) {
  // The entries point at the fields of counts, so names and values share one loop; their order is
  // the order in the log.
  const std::array<std::pair<std::string_view, const std::optional<int64_t>*>, 7> kinds = {{
      {"cpu", &counts.cpu},
      {"vmem", &counts.vmem},
      {"pmem", &counts.pmem},
      {"ep", &counts.ep},
      {"nproc", &counts.nproc},
      {"io", &counts.io},
      {"iops", &counts.iops},
  }};
  std::string out;
  for (const auto& [name, count] : kinds) {
    if (!count->has_value()) continue;
    if (!out.empty()) out += ' ';
    out += std::string(name) + "=" + std::to_string(**count);
  }
  return out;
}

std::string domain_faults_log_text(const std::vector<DomainFaultRow>& domains) {
  std::string out;
  for (size_t i = 0; i < domains.size(); ++i) {
    if (i > 0) out += ", ";
    out += domains[i].domain + "[" + domain_fault_summary(domains[i].faults) + "]";
  }
  return out;
}

}  // namespace tessorim
