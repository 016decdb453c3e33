// Fuzzes the reading of another process's /proc/<pid>/cmdline, which the
// stop command trusts to tell the daemon from any other process: the
// shown form is valid UTF-8 without NULs or surrounding white space, and
// only a first argument named tessorim-server counts as the daemon.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "server/stop_daemon.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string shown = tessorim::display_cmdline(raw);
  check(tessorim::fuzz::is_utf8(shown), "the shown command line is valid UTF-8", shown);
  check(shown.find('\0') == std::string::npos, "the shown command line has no NUL", shown);
  check(shown.empty() || (shown.front() != ' ' && shown.back() != ' '), "the shown command line is trimmed", shown);
  if (tessorim::is_daemon_cmdline(raw)) {
    const std::string_view first = raw.substr(0, raw.find('\0'));
    const size_t slash = first.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? first : first.substr(slash + 1);
    check(base == "tessorim-server", "only tessorim-server is the daemon", first);
  }
  return 0;
}
