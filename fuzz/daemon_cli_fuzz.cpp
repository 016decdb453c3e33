// Fuzzes the daemon's command-line parser with argument vectors split from
// the input at NUL bytes: a record to run, or exit status 0 or 2 with
// nothing to run; never an escaping exception.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "server/daemon_cli.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{tessorim::kDaemonProgram};
  size_t pos = 0;
  while (pos <= input.size() && args.size() < 64) {
    const size_t nul = input.find('\0', pos);
    args.emplace_back(input.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos));
    if (nul == std::string_view::npos) break;
    pos = nul + 1;
  }
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::ostringstream out, err;
  const tessorim::CliParse parsed = tessorim::parse_daemon_cli(static_cast<int>(args.size()), argv.data(), out, err);
  if (parsed.cli) {
    check(parsed.exit_status == 0, "a record to run comes with status 0");
    if (parsed.cli->plugins) {
      for (const auto& p : *parsed.cli->plugins) check(p.find(',') == std::string::npos, "plugin names are split at commas", p);
    }
  } else {
    check(parsed.exit_status == 0 || parsed.exit_status == 2, "nothing to run ends with 0 or 2");
    if (parsed.exit_status == 2) check(!err.str().empty(), "a usage error says why");
  }
  return 0;
}
