/*
 * Turns Apache's title files in a shared-memory folder into request records, and those records
 * into rows for one account's domains. scan_proctitle_shm drives the first half: it lists the
 * folder, filters names with is_title_file_name, reads each match through read_title_file and
 * hands the bytes to parse_title_line. A file that is refused or does not parse is skipped, so one
 * bad entry does not end the scan. apache_requests_for_account works later on the finished scan
 * alone, without touching the folder, and measures ages against the scan's single timestamp.
 */
#include "plugins/snapshots/proctitle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"
#include "core/texts/utf8_case.hpp"
#include "core/users.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::proctitle";
constexpr size_t kReadBuffer = 8192;

// The uids of the web-server users that exist on the host.
std::set<uint32_t> web_server_uids() {
  std::set<uint32_t> uids;
  for (const char* name : {"apache", "httpd", "nobody"}) {
    // A name without an account on this host is passed over, and names sharing one uid collapse in
    // the set.
    auto uid = uid_for_username(name);
    if (uid.ok()) uids.insert(uid.value());
  }
  return uids;
}

// Reads one title file opened at `dir_fd`: its bytes up to the first line
// feed, or the reason it is refused.
Result<std::string, IoError> read_title_file(int dir_fd, const char* name, const std::set<uint32_t>& trusted) {
  // No link is followed and a FIFO or device does not block the open.
  const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.open()) return IoError::from_errno(errno);
  struct stat st {};
  std::string bytes;
  std::string refusal;
  // The checks look at the open descriptor, not the name, so they hold for the very file that is
  // read even if the entry is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    refusal = os_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "shm entry is not a regular file";
  } else if (trusted.count(st.st_uid) == 0) {
    refusal = "shm entry is not owned by a web server user";
  } else {
    char buffer[kReadBuffer];
    while (bytes.size() < kTitleBytesRead) {
      // The second bound keeps the total within kTitleBytesRead: with 60000 bytes held, at most
      // 5536 more are asked for.
      const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, kTitleBytesRead - bytes.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        refusal = os_error_text(errno);
        break;
      }
      if (n == 0) break;
      const std::string_view got(buffer, static_cast<size_t>(n));
      const size_t nl = got.find('\n');
      // The line feed is kept, because parse_title_line needs it to tell a finished line from one
      // that was cut short.
      bytes.append(got.substr(0, nl == std::string_view::npos ? got.size() : nl + 1));
      if (nl != std::string_view::npos) break;
    }
  }
  // A read error discards the bytes gathered before it, so a partial title is not passed on.
  if (!refusal.empty()) return IoError::custom(refusal);
  return bytes;
}

double wall_seconds(Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration<double>(since).count();
}

// The first digit group of a title file name: the third piece from the
// end when split at "_".
std::string name_group(std::string_view name) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t us = name.find('_', start);
    pieces.push_back(name.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start));
    if (us == std::string_view::npos) break;
    start = us + 1;
  }
  // A name such as "apache_title_shm_12_34_56" splits into six pieces, and the third from the end
  // is "12".
  if (pieces.size() < 3) return "0";
  return std::string(pieces[pieces.size() - 3]);
}

}  // namespace

bool is_title_file_name(std::string_view lower_name) {
  constexpr std::string_view kPrefix = "apache_title_shm_";
  if (lower_name.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = lower_name.substr(kPrefix.size());
  for (int group = 0; group < 3; ++group) {
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return false;
    rest.remove_prefix(digits);
    if (group < 2) {
      if (rest.empty() || rest[0] != '_') return false;
      rest.remove_prefix(1);
    }
  }
  // Anything after the third group rejects the name, so "apache_title_shm_1_2_3.tmp" does not
  // match.
  return rest.empty();
}

TitleLine parse_title_line(std::string_view bytes) {
  TitleLine line;
  // All the bytes are checked, including those after a NUL that are dropped below.
  if (!is_valid_utf8(bytes)) {
    line.verdict = TitleVerdict::InvalidUtf8;
    return line;
  }
  std::string_view title = bytes.substr(0, bytes.find('\n'));
  // A carriage return goes only when a line feed followed it; at the end of an unfinished line it
  // stays part of the last value.
  if (!title.empty() && title.back() == '\r' && bytes.size() > title.size()) title.remove_suffix(1);
  title = title.substr(0, title.find('\0'));
  if (title == "httpd") {
    line.verdict = TitleVerdict::Httpd;
    return line;
  }
  size_t start = 0;
  for (;;) {
    const size_t sp = title.find(' ', start);
    line.values.emplace_back(title.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    // Stopping at the sixth value is enough to prove there are too many. Two spaces in a row yield
    // an empty value that counts, and an empty title yields one empty value.
    if (sp == std::string_view::npos || line.values.size() > 5) break;
    start = sp + 1;
  }
  if (line.values.size() != 5) {
    line.verdict = TitleVerdict::WrongValueCount;
    line.values.clear();
  }
  return line;
}

ProctitleScan scan_proctitle_shm(const std::filesystem::path& directory, Clock& clock) {
  ProctitleScan scan;
  const std::set<uint32_t> trusted = web_server_uids();
  // The scan still goes on with an empty set: the ownership check then refuses each file, and the
  // scan time is still set.
  if (trusted.empty()) log_warn(kTarget, "Cannot determine web server UID; no shm files will be processed");
  struct stat dir_st {};
  if (::stat(directory.c_str(), &dir_st) != 0) return scan;
  scan.scan_time = wall_seconds(clock);
  // The folder stays open for the reads of its entries, so they all come
  // from the folder that was listed.
  const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.open()) return scan;
  auto entries = list_held_dir(dir.get());
  if (!entries.ok()) return scan;
  size_t examined = 0;
  for (const std::string& entry : entries.value()) {
    // The repaired name serves matching and messages only; the file is opened by its raw name.
    const std::string name = utf8_lossy(entry);
    if (!is_title_file_name(utf8_to_lower(name))) continue;
    if (examined >= kTitleFilesExamined) {
      log_warn(kTarget, fmt::format("shm scan truncated: examined-entry ceiling ({}) reached; remaining "
                                    "apache_title_shm_* files skipped this cycle",
                                    kTitleFilesExamined));
      break;
    }
    // Counted before the read, so refused files use up the ceiling too, while entries with other
    // names do not.
    ++examined;
    auto bytes = read_title_file(dir.get(), entry.c_str(), trusted);
    if (!bytes.ok()) {
      log_debug(kTarget, bytes.error().display());
      continue;
    }
    TitleLine line = parse_title_line(bytes.value());
    if (line.verdict == TitleVerdict::InvalidUtf8) {
      log_debug(kTarget, kInvalidUtf8Stream);
      continue;
    }
    if (line.verdict == TitleVerdict::Httpd) continue;
    if (line.verdict == TitleVerdict::WrongValueCount) {
      log_debug(kTarget, "Number of values in file " + name + " is not equal to 5");
      continue;
    }
    // The digit group becomes the sixth value, which apache_requests_for_account reads as r[5].
    line.values.push_back(name_group(name));
    scan.records.push_back(std::move(line.values));
    if (scan.records.size() >= kTitleRecordsAccepted) {
      log_warn(kTarget, fmt::format("shm scan truncated: accepted-record cap ({}) reached; further records "
                                    "skipped this cycle",
                                    kTitleRecordsAccepted));
      break;
    }
  }
  return scan;
}

std::vector<std::vector<std::string>> apache_requests_for_account(const ProctitleScan& scan,
                                                                  const std::vector<std::string>& domains) {
  std::set<std::string> wanted;
  for (const auto& d : domains) wanted.insert(normalize_domain(d));
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : scan.records) {
    // The size check comes first and guards the indexes up to r[5].
    if (r.size() < 6 || wanted.count(normalize_domain(r[1])) == 0) continue;
    const auto started = parse_f64(r[0]);
    // A first value that is not a number gives age 0.0 instead of dropping the row. With a scan
    // time of 1000.5 and a start of 998, the age is "2.5".
    const double age = started.ok() ? scan.scan_time - started.value() : 0.0;
    rows.push_back({r[5], r[1], r[2], r[3], r[4], fmt::format("{:.1f}", age)});
  }
  return rows;
}

std::string normalize_domain(std::string_view name) {
  std::string lower = utf8_to_lower(name);
  if (lower.rfind("www.", 0) == 0) lower.erase(0, 4);
  return lower;
}

}  // namespace tessorim
