// Fuzzes the reader of the kernel's container lists: any text gives a
// reading or a Parse error, every container line on its own gives an entry
// or a Parse error, and a reseller directory name gives its id or none.
// The shortcut for lines of plain numbers gives exactly what the general
// splitter gives, for the whole text and for each line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "compat/proc_zel.hpp"
#include "fuzz/fuzz_check.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reading = tessorim::parse_proc_zel_list(text);
  auto general = tessorim::parse_proc_zel_list_general(text);
  check(reading.ok() == general.ok(), "the shortcut refuses what the general splitter refuses");
  if (reading.ok() && general.ok()) {
    check(reading.value().version == general.value().version, "the shortcut reads the same version");
    check(reading.value().entries == general.value().entries, "the shortcut reads the same entries");
  } else if (!reading.ok() && !general.ok()) {
    check(reading.error().display() == general.error().display(), "the shortcut refuses for the same reason");
  }
  if (!reading.ok()) {
    check(reading.error().kind() == tessorim::ErrorKind::Parse, "a refused list is a Parse error",
          reading.error().display());
    check(!reading.error().text().empty(), "a refused list says why");
  } else {
    check(reading.value().entries.size() <= size / 2 + 1, "no more entries than lines");
  }

  // Each line on its own, under the list's version (or 8 when it has none).
  const uint32_t version = reading.ok() ? reading.value().version : 8;
  size_t pos = text.find('\n');
  while (pos != std::string_view::npos && pos + 1 < text.size()) {
    const size_t next = text.find('\n', pos + 1);
    std::string_view line = text.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) {
      auto entry = tessorim::parse_proc_zel_line(line, version);
      if (!entry.ok()) check(entry.error().kind() == tessorim::ErrorKind::Parse, "a refused line is a Parse error");
      auto same = tessorim::parse_proc_zel_line_general(line, version);
      check(entry.ok() == same.ok(), "the shortcut refuses a line the general splitter refuses", line);
      if (entry.ok() && same.ok()) check(entry.value() == same.value(), "the shortcut reads a line the same", line);
      if (!entry.ok() && !same.ok())
        check(entry.error().display() == same.error().display(), "the shortcut refuses a line for the same reason",
              line);
    }
    pos = next;
  }

  if (auto id = tessorim::parse_zep_dir_name(text)) {
    check(text.starts_with("zep"), "a reseller directory name starts with zep", text);
  }
  return 0;
}
