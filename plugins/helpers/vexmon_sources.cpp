/*
 * Gathers each user's vexator figures from a snapshot file and from the monitor program's table,
 * and asks a helper for the vexator's mode. read_vexmon_data gives a map by user name, and
 * run_vexmon merges a fresh table into whatever map it is handed. Failures are not reported: an
 * unreadable snapshot gives an empty map, a failed monitor run changes nothing, and a failed mode
 * query gives "none". Numbers that cannot be read become 0.
 */
#include "plugins/helpers/vexmon_sources.hpp"

#include <cmath>
#include <vector>

#include "core/host_paths.hpp"
#include "core/json/json_record_nested.hpp"
#include "core/text_file.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim::vexmon {

// The snapshot file as a record.
struct VexmonFile {
  VexFiguresByUser dbvex_data;
};

// The pointer argument is never read; its type alone picks the overload, which is why callers pass
// a typed null.
const NestedRecordDef<UserVexFigures>& nested_record_def(const UserVexFigures*);
const NestedRecordDef<VexmonFile>& nested_record_def(const VexmonFile*);

const NestedRecordDef<UserVexFigures>& nested_record_def(const UserVexFigures*) {
  // Built on the first call and then kept, so the returned reference stays valid.
  static const NestedRecordDef<UserVexFigures> def(
      {"struct UserVexFigures", "struct UserVexFigures with 4 elements"},
      {nested_field<&UserVexFigures::cpu>("cpu", NestedPresence::Defaulted),
       nested_field<&UserVexFigures::io>("io", NestedPresence::Defaulted),
       nested_field<&UserVexFigures::cause_of_restrict>("cause_of_restrict", NestedPresence::Defaulted),
       nested_field<&UserVexFigures::time_of_restrict>("time_of_restrict", NestedPresence::Defaulted)});
  return def;
}

const NestedRecordDef<VexmonFile>& nested_record_def(const VexmonFile*) {
  static const NestedRecordDef<VexmonFile> def(
      {"struct VexFiguresByUser", "struct VexFiguresByUser with 1 element"},
      {nested_field<&VexmonFile::dbvex_data>("dbvex_data", NestedPresence::Defaulted)});
  return def;
}

VexFiguresByUser parse_vexmon_data(std::string_view text) {
  auto file = read_nested_record_text(text, nested_record_def(static_cast<const VexmonFile*>(nullptr)));
  // One error anywhere in the text drops the whole snapshot; no part of it is kept.
  if (!file.ok()) return {};
  return std::move(file.value().dbvex_data);
}

VexFiguresByUser read_vexmon_data() {
  auto text = read_utf8_file(paths::host_path(paths::kVexmonFile));
  if (!text.ok()) return {};
  return parse_vexmon_data(*text);
}

namespace {

// A figure that does not fit a finite float counts as 0: the viewer sorts
// by the figures, which an infinity or NaN would disorder. This holds for
// a figure read and for one reached by a product or a sum of finite ones.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// A decimal float, 0 when the text is not one or is not finite.
double float_or_zero(std::string_view text) {
  auto v = parse_f64(text);
  return v.ok() ? finite_or_zero(*v) : 0.0;
}

// The return value tells "not a number" apart from a number that became 0. A figure too large for
// a double returns true with 0, so parse_size does not go on to look for a suffix.
bool reads_as_float(std::string_view text, double& out) {
  auto v = parse_f64(text);
  if (!v.ok()) return false;
  out = finite_or_zero(*v);
  return true;
}

// Always gives at least one part, since empty text yields one empty part; first_positive relies on
// this for parts[0]. Empty parts are kept, so "5/" has two.
std::vector<std::string_view> split_slashes(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

// The first part when it is greater than 0, else the second (0 when none).
template <typename Read>
double first_positive(std::string_view field, Read&& read) {
  const std::vector<std::string_view> parts = split_slashes(field);
  const double first = read(parts[0]);
  // "5/12" gives 5 and "0/12" gives 12. "-/12" also gives 12, as a dash reads as 0. Parts after
  // the second are ignored.
  if (first > 0) return first;
  return parts.size() > 1 ? read(parts[1]) : 0.0;
}

}  // namespace

// Plain numbers must be tried first: "512" has no suffix, and cutting its last character would end
// in the default case as 0. "10K" fails as a number, so it becomes 10 times 1024, which is 10240.
// An unknown suffix gives 0, so "10KB" does too.
double parse_size(std::string_view text) {
  double whole = 0.0;
  if (reads_as_float(text, whole)) return whole;
  if (text.empty()) return 0.0;
  const char suffix = text.back();
  const double n = float_or_zero(text.substr(0, text.size() - 1));
  switch (suffix) {
    case 'K':
    case 'k': return finite_or_zero(n * 1024);
    case 'M':
    case 'm': return finite_or_zero(n * 1024 * 1024);
    case 'G':
    case 'g': return finite_or_zero(n * 1024 * 1024 * 1024);
    default: return 0.0;
  }
}

// Splits a restriction field into cause and time: "read/30" gives "read" and 30. The cause is
// searched in the whole field, with cpu before read before write, and text naming none of them is
// "unknown".
std::pair<std::string, int64_t> parse_restriction(std::string_view field) {
  if (field.empty() || field == "-") return {"-", 0};
  std::string cause = "unknown";
  if (field.find("cpu") != std::string_view::npos) {
    cause = "cpu";
  } else if (field.find("read") != std::string_view::npos) {
    cause = "read";
  } else if (field.find("write") != std::string_view::npos) {
    cause = "write";
  }
  const size_t slash = field.rfind('/');
  // Without a slash the whole field is tried as the number, so "45" gives "unknown" and 45, while
  // "cpu" gives "cpu" and 0.
  const std::string_view number = slash == std::string_view::npos ? field : field.substr(slash + 1);
  auto time = parse_i64(number);
  return {cause, time.ok() ? *time : 0};
}

// Adds the monitor's table to `data`. Users the table does not name keep their entries.
void merge_vexmon_output(VexFiguresByUser& data, std::string_view output) {
  bool first_line = true;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // The last line may lack a newline; emptying the rest then ends the loop.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line is skipped whatever it holds, even when blank, so output without a heading
    // would lose its first user.
    if (first_line) {
      first_line = false;
      continue;
    }
    const std::vector<std::string_view> fields = split_unicode_whitespace(line);
    // The columns used are name, cpu, read, write and restriction; shorter lines are skipped and
    // further columns ignored.
    if (fields.size() < 5) continue;
    const double cpu = first_positive(fields[1], float_or_zero);
    // The sum is checked again because two finite sizes can still add up to infinity.
    const double io = finite_or_zero(first_positive(fields[2], parse_size) + first_positive(fields[3], parse_size));
    auto [cause, time] = parse_restriction(fields[4]);
    UserVexFigures& entry = data[std::string(fields[0])];
    // One higher figure replaces the whole entry, so its values all come from one line. With cpu
    // 10 and io 500 stored, a line with cpu 20 and io 100 leaves 20 and 100, along with that
    // line's cause and time.
    if (cpu > entry.cpu || io > entry.io) {
      entry = UserVexFigures{cpu, io, std::move(cause), time};
    } else if (entry.cause_of_restrict == "-" && cause != "-") {
      // A restricted user often shows no usage: keep what was reported.
      entry.cause_of_restrict = std::move(cause);
      entry.time_of_restrict = time;
    }
  }
}

void run_vexmon(VexFiguresByUser& data, HelperRunner& runner, uint64_t timeout_secs) {
  auto run = runner.run(std::string(paths::host_path(paths::kVexmon)), {"-c"}, timeout_secs);
  // A failed exit is ignored along with its output, so a partly printed table is never merged.
  if (!run.ok() || !run->status.success()) return;
  merge_vexmon_output(data, utf8_lossy(run->stdout_bytes));
}

// Accepts the mode as a JSON string or as bare text. Successful but blank output gives an empty
// string, not "none".
std::string vex_mode(const std::string& helper_path, HelperRunner& runner, uint64_t timeout_secs) {
  auto run = runner.run(helper_path, {"vexator-mode"}, timeout_secs);
  if (!run.ok() || !run->status.success()) return "none";
  const std::string text = utf8_lossy(run->stdout_bytes);
  // A view into `text`, which therefore has to be a named local that lives to the end of the
  // function.
  const std::string_view trimmed = trim_unicode(text);
  JsonPull p(trimmed);
  JsonPull::Value v;
  if (p.value(v) && v.kind == JsonKind::String) {
    std::string decoded(v.text);
    // Unquotes only when nothing follows the string. If more text does, the trimmed output is
    // returned as it stands, quotes included.
    if (p.finish()) return decoded;
  }
  return std::string(trimmed);
}

}  // namespace tessorim::vexmon
