/*
 * Turns a request, signalled by the marker's modification time, into a JSON file of per-user
 * database figures. The constructor looks for the tool once and prepares the marker. Each tick
 * then passes two gates, tool present and marker fresh, before the tool is run, its text table
 * parsed into a name-ordered map, and the map serialised and put in place of the output file.
 * Failures along the way are logged, except an unreachable database, which is passed over
 * silently, and the tick still succeeds. A failed run yields an empty map that is written like any
 * other, so old figures do not linger.
 */
#include "plugins/realtime/mysql_top_file_saver.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "core/host_paths.hpp"
#include "core/json/json_writer.hpp"
#include "core/log.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"
#include "core/users.hpp"
#include "plugins/builtin_table.hpp"
#include "core/files.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::savers";
constexpr std::string_view kExecFailed = "MySQLTopFileSaver: vexmon execution failed";
constexpr std::string_view kSocketError = "Can't connect to socket";

// Malformed numbers count as 0, so one bad column does not cost the user the rest of the row.
int64_t parse_i64_or_zero(std::string_view text) {
  auto v = parse_i64(text);
  return v.ok() ? v.value() : 0;
}

// "12/30" gives "12". Without a slash, find returns npos and substr keeps the whole field.
std::string_view before_slash(std::string_view field) { return field.substr(0, field.find('/')); }

// The restriction field: "-" is none; otherwise the resource it names and
// the time after its last "/".
void parse_restriction(std::string_view field, DbVexStats& stats) {
  if (field == "-") {
    stats.cause_of_restrict = "-";
    stats.time_of_restrict = 0;
    return;
  }
  // The first match wins: a field holding both "cpu" and "read" is reported as "cpu".
  if (field.find("cpu") != std::string_view::npos) {
    stats.cause_of_restrict = "cpu";
  } else if (field.find("read") != std::string_view::npos) {
    stats.cause_of_restrict = "read";
  } else if (field.find("write") != std::string_view::npos) {
    stats.cause_of_restrict = "write";
  } else {
    stats.cause_of_restrict = "unknown";
  }
  // "cpu/120" gives 120. With no slash the whole field is parsed, so a bare "cpu" gives 0.
  size_t slash = field.rfind('/');
  stats.time_of_restrict = parse_i64_or_zero(slash == std::string_view::npos ? field : field.substr(slash + 1));
}

// The number n of a spawn failure's "... (os error n)", when there is one.
std::optional<int> os_error_number(std::string_view message) {
  constexpr std::string_view kMark = "(os error ";
  size_t at = message.rfind(kMark);
  if (at == std::string_view::npos || message.empty() || message.back() != ')') return std::nullopt;
  // The mark contains no ")" while the message ends in one, so at least that character remains
  // here and dropping it is valid: "(os error 2)" leaves "2)", then "2".
  std::string_view digits = message.substr(at + kMark.size());
  digits.remove_suffix(1);
  auto n = parse_i32(digits);
  if (!n.ok()) return std::nullopt;
  return n.value();
}

// The uid and gid of "nobody", when the user database has it.
std::optional<std::pair<uid_t, gid_t>> nobody_ids() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = lookup_with_growing_buffer(
      [&](char* buf, size_t size) { return ::getpwnam_r("nobody", &pw, buf, size, &found); });
  // getpwnam_r returns 0 with a null result when there is no such user, so both are tested. Only
  // the numeric ids are copied out, since the record's strings point into the lookup buffer.
  if (rc != 0 || found == nullptr) return std::nullopt;
  return std::make_pair(found->pw_uid, found->pw_gid);
}

}  // namespace

int64_t parse_vexmon_amount(std::string_view text) {
  if (text.empty()) return 0;
  // Plain numbers are tried first, so the suffix switch sees only text that failed to parse whole.
  // "3K" fails here, then becomes 3 × 1024 = 3072.
  if (auto whole = parse_i64(text); whole.ok()) return whole.value();
  uint64_t factor = 0;
  switch (text.back()) {
    case 'G':
    case 'g': factor = 1073741824ULL; break;
    case 'K':
    case 'k': factor = 1024ULL; break;
    case 'M':
    case 'm': factor = 1048576ULL; break;
    default: return 0;
  }
  const int64_t n = parse_i64_or_zero(text.substr(0, text.size() - 1));
  // Multiplied as unsigned because signed overflow is undefined. Negative amounts still come out
  // right: -2 with "K" gives -2048.
  return static_cast<int64_t>(static_cast<uint64_t>(n) * factor);
}

// A "\r" goes only along with a "\n" after it: "a\r\n" becomes "a", but "a\r" stays as it is.
std::string_view trim_line_end(std::string_view text) {
  if (text.empty() || text.back() != '\n') return text;
  text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

VexmonData parse_vexmon_output(std::string_view text) {
  VexmonData users;
  bool header = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // A last line without "\n" is taken to the end of the text. At least one byte is consumed per
    // pass, so the loop ends.
    size_t take = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = trim_line_end(text.substr(0, take));
    text.remove_prefix(take);
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> fields = split_unicode_whitespace(line);
    // Fields 0 to 4 are read below, so a row needs at least five.
    if (fields.size() <= 4) continue;
    DbVexStats stats;
    stats.cpu = parse_i64_or_zero(before_slash(fields[1]));
    const int64_t read = parse_vexmon_amount(before_slash(fields[2]));
    const int64_t write = parse_vexmon_amount(before_slash(fields[3]));
    // Summed as unsigned so that huge amounts wrap instead of overflowing a signed type.
    stats.io = static_cast<int64_t>(static_cast<uint64_t>(read) + static_cast<uint64_t>(write));
    parse_restriction(fields[4], stats);
    users.insert_or_assign(std::string(fields[0]), std::move(stats));
  }
  return users;
}

// With no users the result is still a complete document, {"dbvex_data":{}}.
std::string vexmon_document(const VexmonData& users) {
  std::string out = "{\"dbvex_data\":{";
  bool first = true;
  for (const auto& [name, stats] : users) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ":{\"cause_of_restrict\":";
    append_json_string(out, stats.cause_of_restrict);
    out += ",\"cpu\":";
    append_json_i64(out, stats.cpu);
    out += ",\"io\":";
    append_json_i64(out, stats.io);
    out += ",\"time_of_restrict\":";
    append_json_i64(out, stats.time_of_restrict);
    out += '}';
  }
  out += "}}";
  return out;
}

VexmonPaths VexmonPaths::host_default() {
  return {paths::host_path(paths::kVexmon), paths::host_path(paths::kVexmonFile), paths::host_path(paths::kVexatorTs)};
}

// The runner and clock are held by reference and must outlive this object.
MySQLTopFileSaver::MySQLTopFileSaver(VexmonPaths paths, HelperRunner& runner, Clock& clock, uint64_t timeout_secs)
    : paths_(std::move(paths)), runner_(runner), clock_(clock), timeout_secs_(timeout_secs) {
  struct stat st {};
  vexmon_present_ = ::stat(paths_.vexmon.c_str(), &st) == 0;
  // A marker newly created here carries the current time, so it counts as a request itself; one
  // that already exists keeps its modification time.
  if (vexmon_present_) prepare_touch_file();
}

MySQLTopFileSaver::~MySQLTopFileSaver() { (void)::unlink(paths_.touch.c_str()); }

void MySQLTopFileSaver::prepare_touch_file() {
  // No symbolic link is followed: the marker is handed to "nobody", and a
  // link planted at its path must not make the daemon re-own another file.
  const UniqueFd fd(::open(paths_.touch.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.open()) {
    log_error(kTarget, "MySQLTopFileSaver: can't create touch file",
              {{"path", log_display(paths_.touch.string())}, {"error", log_display(os_error_text(errno))}});
    return;
  }
  // The mode given to open is narrowed by the umask and ignored for an existing file, so it is set
  // again explicitly.
  while (::fchmod(fd.get(), 0644) != 0 && errno == EINTR) {
  }
  if (auto ids = nobody_ids()) (void)::fchown(fd.get(), ids->first, ids->second);
}

bool MySQLTopFileSaver::request_is_fresh() {
  struct stat st {};
  if (::stat(paths_.touch.c_str(), &st) != 0) return false;
  using namespace std::chrono;
  const auto modified = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = clock_.system_now();
  // A marker dated in the future is not a request; otherwise it would stay fresh until the clock
  // caught up and 60 seconds more.
  if (modified > now) return false;
  // The age is cut to whole seconds, so 60.9 seconds still counts as 60 and is fresh.
  return duration_cast<seconds>(now - modified).count() <= kFreshSeconds;
}

VexmonData MySQLTopFileSaver::run_vexmon() {
  auto ran = runner_.run(paths_.vexmon.string(), {"-c"}, timeout_secs_);
  if (!ran.ok()) {
    const std::string& message = ran.error().message;
    // The error number is logged as its own field when the message carries one.
    if (auto code = os_error_number(message)) {
      log_error(kTarget, kExecFailed, {{"os_error", LogValue(*code)}, {"error", log_display(message)}});
    } else {
      log_error(kTarget, kExecFailed, {{"error", log_display(message)}});
    }
    return {};
  }
  const HelperOutput& out = ran.value();
  if (!out.status.success()) {
    const std::string out_text = utf8_lossy(out.stdout_bytes);
    const std::string err_text = utf8_lossy(out.stderr_bytes);
    // An unreachable database vexator is an expected state, not a fault.
    if (out_text.find(kSocketError) != std::string::npos || err_text.find(kSocketError) != std::string::npos) return {};
    const int ws = out.status.wait_status;
    // An exit code exists only after a normal exit; otherwise, as after a signal, the status text
    // is logged in its place.
    LogValue code = WIFEXITED(ws) ? LogValue(WEXITSTATUS(ws)) : log_display(out.status.text());
    log_error(kTarget, kExecFailed,
              {{"exit_code", code}, {"stdout", LogValue(out_text)}, {"stderr", LogValue(err_text)}});
    return {};
  }
  // Invalid bytes are replaced first, as the parser expects valid UTF-8. The converted text may be
  // temporary because the map keeps copies of the names.
  return parse_vexmon_output(utf8_lossy(out.stdout_bytes));
}

Status MySQLTopFileSaver::execute(ZelData&) {
  if (!vexmon_present_ || !request_is_fresh()) return {};
  const std::string text = vexmon_document(run_vexmon());
  auto written = replace_file(paths_.output, text);
  if (!written.ok()) {
    const ReplaceError& e = written.error();
    const std::string_view message = e.step == ReplaceStep::Create  ? "MySQLTopFileSaver: error creating tmp file"
                                     : e.step == ReplaceStep::Write ? "MySQLTopFileSaver: error saving file"
                                                                   : "MySQLTopFileSaver: error renaming file";
    // Until the rename step the file being worked on is the temporary one, so its path is the one
    // logged.
    const std::filesystem::path& shown = e.step == ReplaceStep::Rename ? paths_.output : replace_temp_path(paths_.output);
    log_error(kTarget, message, {{"path", log_display(shown.string())}, {"error", log_display(e.error.display())}});
    return {};
  }
  log_debug(kTarget, "MySQLTopFileSaver: wrote " + paths_.output.string());
  return {};
}

std::unique_ptr<Plugin> make_mysql_top_file_saver(const BuiltinContext&) {
  return std::make_unique<MySQLTopFileSaver>(VexmonPaths::host_default(), real_helper_runner(), real_clock());
}

}  // namespace tessorim
