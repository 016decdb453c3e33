// Apache's request titles: the one-line title files Apache leaves in the
// shared-memory folder, scanned once per snapshot run and trusted only
// when they are regular files of a web-server user, and the rows of one
// account's requests taken from a scan.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace tessorim {

// One scan: per accepted title its five values and the first digit group
// of its file name; the scan's wall-clock time (0 when the folder could
// not be read).
struct ProctitleScan {
  std::vector<std::vector<std::string>> records;
  double scan_time = 0;
};

// Bounds of one scan.
inline constexpr size_t kTitleFilesExamined = 65536;
inline constexpr size_t kTitleRecordsAccepted = 4096;
inline constexpr size_t kTitleBytesRead = 65536;

// Scans the title files of `directory` ("/dev/shm/" on a host); never
// fails, problems only shorten the result.
ProctitleScan scan_proctitle_shm(const std::filesystem::path& directory, Clock& clock = real_clock());

// The rows of the records whose domain is one of `domains`: digit group,
// domain as written, values 3 to 5, and the age in seconds with one decimal.
std::vector<std::vector<std::string>> apache_requests_for_account(const ProctitleScan& scan,
                                                                  const std::vector<std::string>& domains);

// The name lower-cased (full Unicode) with one leading "www." removed.
std::string normalize_domain(std::string_view name);

// True when the lower-cased file name is "apache_title_shm_" and three
// groups of ASCII digits joined by "_".
bool is_title_file_name(std::string_view lower_name);

// How the first bytes of a title file (up to its first line feed, at most
// kTitleBytesRead) are judged.
enum class TitleVerdict { Accepted, Httpd, WrongValueCount, InvalidUtf8 };

struct TitleLine {
  TitleVerdict verdict = TitleVerdict::Accepted;
  std::vector<std::string> values;  // the five values when accepted
};

// The title of those bytes: the first line without its line end, cut
// before a NUL, split at every single space into exactly five values.
TitleLine parse_title_line(std::string_view bytes);

}  // namespace tessorim
