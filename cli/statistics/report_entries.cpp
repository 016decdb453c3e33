/*
 * Turns one joined report row into the JSON text of an account, reseller, series or domain entry.
 * The column words are first reduced to a sorted, unique list, and append_figures then runs over
 * that list once per figure object, taking usage, limits or faults from the history row and adding
 * MySQL figures to cpu and io. Nothing sorts the members afterwards: ObjectText writes them in
 * call order, so the order of the calls is the order in the document.
 */
#include "cli/statistics/report_entries.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/json/json_writer.hpp"
#include "core/saturating.hpp"

namespace tessorim::statistics {

namespace {

constexpr double kPageBytes = 4096.0;
constexpr double kMegabyte = 1048576.0;

struct Triple {
  double usage = 0, limit = 0, faults = 0;
};

// Memory figures are counted in pages and leave here in bytes: 256 pages become 1048576. An
// unknown column word gives three zeros instead of an error, so its member still appears.
Triple figures_of(const HistoryRow& r, const std::string& column) {
  if (column == "cpu") return {r.aCPU, r.lCPU, r.CPUf};
  if (column == "ep") return {r.aEP, r.lEP, r.EPf};
  if (column == "vmem") return {r.aVMem * kPageBytes, r.lVMem * kPageBytes, r.VMemF};
  if (column == "pmem") return {r.aPMem * kPageBytes, r.lPMem * kPageBytes, r.PMemF};
  if (column == "nproc") return {r.aNproc, r.lNproc, r.NprocF};
  if (column == "io") return {r.aIO, r.lIO, r.IOf};
  if (column == "iops") return {r.aIOPS, r.lIOPS, r.IOPSf};
  return {};
}

// One figure of the document: an integer, or a float (a non-finite float
// is written as the integer 0).
struct Figure {
  bool integer = false;
  int64_t whole = 0;
  double real = 0;

  static Figure of_int(int64_t v) { return {true, v, 0}; }
  // JSON has no notation for infinity or NaN, hence the integer 0 in their place.
  static Figure of_float(double v) { return std::isfinite(v) ? Figure{false, 0, v} : of_int(0); }
  void append(std::string& out) const {
    if (integer) append_json_i64(out, whole);
    else append_json_double(out, real);
  }
};

// An object written member by member; the caller gives the names in byte
// order.
class ObjectText {
 public:
  explicit ObjectText(std::string& out) : out_(out) {}
  // Returns the shared output string so that the caller appends the value directly behind the
  // colon. A nested ObjectText on the same string works for that reason, but it must be closed
  // before the next key of the outer object.
  std::string& key(std::string_view name) {
    out_ += first_ ? '{' : ',';
    first_ = false;
    append_json_string(out_, name);
    out_ += ':';
    return out_;
  }
  // The opening brace is written by the first key, so an object without members needs both braces
  // here.
  void close() { out_ += first_ ? "{}" : "}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The MySQL figures of the cpu and io members.
struct MysqlFigures {
  Figure cpu_usage, io_usage, cpu_limit, io_limit;
};

// With a vexator row, cpu usage is rounded to one decimal (12.34 becomes 123.4, then 123, then
// 12.3), and read plus write are added and scaled from megabytes to bytes (1.5 and 0.5 give
// 2097152). Without one, usage is zero and the limits come from vex_limits unscaled, or are 0 when
// that is missing too.
MysqlFigures mysql_figures(const ReportRow& row, const std::optional<VexLimitPair>& vex_limits) {
  MysqlFigures m;
  if (row.vex_row) {
    const VexHistoryRow& v = *row.vex_row;
    m.cpu_usage = Figure::of_float(std::round(v.sum_cpu * 10.0) / 10.0);
    m.io_usage = Figure::of_int(saturating_i64((v.sum_read + v.sum_write) * kMegabyte));
    m.cpu_limit = Figure::of_int(v.limit_cpu_on_period_end);
    // Both limits become doubles before the addition, so the sum cannot overflow as an integer;
    // saturating_i64 then bounds the scaled result.
    m.io_limit = Figure::of_int(saturating_i64(
        (static_cast<double>(v.limit_read_on_period_end) + static_cast<double>(v.limit_write_on_period_end)) *
        kMegabyte));
  } else {
    m.cpu_usage = Figure::of_float(0.0);
    m.io_usage = Figure::of_int(0);
    m.cpu_limit = Figure::of_int(vex_limits ? saturating_i64(vex_limits->first) : 0);
    m.io_limit = Figure::of_int(vex_limits ? saturating_i64(vex_limits->second) : 0);
  }
  return m;
}

// The members of `usage`, `limits` and `faults`: the column words but
// "mysql", each once, in byte order, with cpu and io added when MySQL
// figures are written.
struct FigureMembers {
  std::vector<const std::string*> words;  // column words, sorted, unique
  bool all_mysql = true;                  // every column word is "mysql"
};

// The result points into `columns`, which must stay alive and unchanged while it is used. An empty
// list leaves all_mysql true, just like a list of "mysql" words.
FigureMembers figure_members(const std::vector<std::string>& columns) {
  FigureMembers m;
  for (const auto& c : columns) {
    if (c == "mysql") continue;
    m.all_mysql = false;
    m.words.push_back(&c);
  }
  // Sorting and removing duplicates compare the words, not the pointers, so the same word given
  // twice yields one member.
  std::sort(m.words.begin(), m.words.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  m.words.erase(std::unique(m.words.begin(), m.words.end(),
                            [](const std::string* a, const std::string* b) { return *a == *b; }),
                m.words.end());
  return m;
}

enum class Part { Usage, Limits, Faults };

// Usage and limits are written as floats and faults as an integer.
Figure zel_figure(const Triple& t, Part part) {
  switch (part) {
    case Part::Usage: return Figure::of_float(t.usage);
    case Part::Limits: return Figure::of_float(t.limit);
    case Part::Faults: break;
  }
  return Figure::of_int(saturating_i64(t.faults));
}

// One of the three objects. `mysql` (none for faults and without MySQL
// figures) gives the cpu and io members their "mysql" figure; a member
// that is no column word has no "zel" figure, unless every word is
// "mysql", when it has 0.0.
void append_figures(std::string& out, const std::optional<HistoryRow>& row, const FigureMembers& members, Part part,
                    const std::optional<std::pair<Figure, Figure>>& mysql) {
  // Static, because the name list holds pointers to these strings.
  static const std::string kCpu = "cpu", kIo = "io";
  std::vector<const std::string*> names = members.words;
  if (mysql) {
    for (const std::string* extra : {&kCpu, &kIo}) {
      // Inserting at the lower bound keeps the list sorted and adds a word only when it is absent.
      // With the single column "ep" and MySQL figures the names become cpu, ep, io.
      auto at = std::lower_bound(names.begin(), names.end(), extra,
                                 [](const std::string* a, const std::string* b) { return *a < *b; });
      if (at == names.end() || **at != *extra) names.insert(at, extra);
    }
  }
  ObjectText object(out);
  for (const std::string* name : names) {
    std::string& text = object.key(*name);
    ObjectText member(text);
    // Searches the original words, not the extended list, to tell a requested column from one
    // added for MySQL. With the column "cpu" alone, cpu gets both figures and io gets only
    // "mysql".
    const bool is_word = std::binary_search(members.words.begin(), members.words.end(), name,
                                            [](const std::string* a, const std::string* b) { return *a < *b; });
    // "mysql" goes before "zel" to keep byte order inside the member as well.
    if (mysql && (*name == kCpu || *name == kIo)) (*name == kCpu ? mysql->first : mysql->second).append(member.key("mysql"));
    if (is_word) zel_figure(row ? figures_of(*row, *name) : Triple{}, part).append(member.key("zel"));
    else if (members.all_mysql) Figure::of_float(0.0).append(member.key("zel"));
    member.close();
  }
  object.close();
}

void append_domains(std::string& out, const std::vector<std::string>& domains) {
  out += '[';
  for (size_t i = 0; i < domains.size(); ++i) {
    if (i > 0) out += ',';
    out += domains[i];
  }
  out += ']';
}

}  // namespace

// The series and reseller flags decide which members exist. A series entry has from and to in
// place of id and the naming members, a reseller entry has name, and an account entry has domain,
// reseller and username.
std::string account_entry_text(const ReportRow& row, const EntryContext& ctx, const UserInfo* info, bool reseller,
                               const std::optional<VexLimitPair>& vex_limits, const ResolvedName& name,
                               const std::vector<std::string>* domains) {
  const FigureMembers members = figure_members(*ctx.columns);
  std::optional<MysqlFigures> mysql;
  if (ctx.mysql && !reseller) mysql = mysql_figures(row, vex_limits);
  // Faults have no MySQL counterpart, so that part gets none.
  const auto part_mysql = [&](Part part) -> std::optional<std::pair<Figure, Figure>> {
    if (!mysql || part == Part::Faults) return std::nullopt;
    if (part == Part::Usage) return std::make_pair(mysql->cpu_usage, mysql->io_usage);
    return std::make_pair(mysql->cpu_limit, mysql->io_limit);
  };

  std::string out;
  out.reserve(640);
  ObjectText entry(out);
  // The members in byte order of their names: domain, domains, faults,
  // from, id, limits, name, reseller, to, usage, username.
  std::optional<std::string> username, domain, owner;
  if (!ctx.series && !reseller) {
    // The panel's user name wins when it is not empty; otherwise the resolved name is used, which
    // may be missing too.
    username = info && !info->username.empty() ? std::optional<std::string>(info->username) : name;
    // With a panel record, its empty fields become "N/A" and the index is not asked. The index is
    // used only when there is no record but a user name is known.
    if (info) {
      domain = info->domain.empty() ? "N/A" : info->domain;
      owner = info->reseller.empty() ? "N/A" : info->reseller;
    } else if (username && ctx.index) {
      domain = user_domain(*ctx.index, *username);
      owner = user_reseller(*ctx.index, *username);
    }
    append_json_string(entry.key("domain"), domain.value_or("N/A"));
  }
  if (domains) append_domains(entry.key("domains"), *domains);
  // With nothing but "mysql" words the faults member is left out, while limits and usage are still
  // written.
  if (!members.all_mysql) append_figures(entry.key("faults"), row.history_row, members, Part::Faults, std::nullopt);
  // In a series the row key is the start of a time step: key 1200 with step 60 gives from 1200 and
  // to 1260.
  if (ctx.series) append_json_i64(entry.key("from"), row.key);
  else append_json_i64(entry.key("id"), row.key);
  append_figures(entry.key("limits"), row.history_row, members, Part::Limits, part_mysql(Part::Limits));
  if (reseller && !ctx.series) {
    std::string shown = "N/A";
    if (info) {
      if (!info->username.empty()) shown = info->username;
      else if (name) shown = *name;
    }
    append_json_string(entry.key("name"), shown);
  }
  if (!ctx.series && !reseller) append_json_string(entry.key("reseller"), owner.value_or("N/A"));
  if (ctx.series) append_json_i64(entry.key("to"), row.key + ctx.step);
  append_figures(entry.key("usage"), row.history_row, members, Part::Usage, part_mysql(Part::Usage));
  if (!ctx.series && !reseller) append_json_string(entry.key("username"), username.value_or("N/A"));
  entry.close();
  return out;
}

std::string domain_entry_text(const HistoryRow& row, const std::vector<std::string>& columns) {
  const FigureMembers members = figure_members(columns);
  // append_figures takes an optional row, so the row is copied into one once and used for all
  // three objects.
  const std::optional<HistoryRow> figures(row);
  std::string out;
  ObjectText entry(out);
  append_figures(entry.key("faults"), figures, members, Part::Faults, std::nullopt);
  // A row without a domain id falls back to the account id.
  append_json_i64(entry.key("id"), row.domain_id.value_or(row.id));
  append_figures(entry.key("limits"), figures, members, Part::Limits, std::nullopt);
  append_json_string(entry.key("name"), row.domain_name.value_or("N/A"));
  append_figures(entry.key("usage"), figures, members, Part::Usage, std::nullopt);
  entry.close();
  return out;
}

}  // namespace tessorim::statistics
