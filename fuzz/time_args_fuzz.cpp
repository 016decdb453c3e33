// Fuzzes the tools' time arguments in a zone with daylight saving. The
// first byte picks the operation, the rest is its text (for ranges split
// at NUL bytes into --period, --from and --to). Promises: a period is
// positive and bounded, a range from --period or --from/--to is ordered,
// errors are never empty; nothing overflows or ends the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/frame/time_args.hpp"
#include "fuzz/fuzz_check.hpp"
#include "tests/support/fake_clock.hpp"

using tessorim::fuzz::check;
namespace cli = tessorim::cli;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  tessorim::testing::FakeClock clock(1711879200);
  switch (data[0] % 4) {
    case 0: {
      auto seconds = cli::parse_period(input);
      if (seconds.ok()) {
        check(seconds.value() > 0 && seconds.value() <= cli::kMaxPeriodSecs, "a period is positive and bounded",
              input);
      } else {
        check(!seconds.error().message().empty(), "a period error says why", input);
      }
      break;
    }
    case 1: {
      auto instant = cli::parse_datetime(input);
      if (!instant.ok()) check(!instant.error().message().empty(), "a date error says why", input);
      break;
    }
    case 2: {
      auto range = cli::period_to_range(input, clock);
      if (range.ok()) check(range.value().from <= range.value().to, "a period's range is ordered", input);
      break;
    }
    default: {
      std::vector<std::optional<std::string>> parts;
      size_t pos = 0;
      while (parts.size() < 3) {
        const size_t nul = input.find('\0', pos);
        std::string_view piece = input.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos);
        // An empty piece stands for an option that was not given.
        parts.push_back(piece.empty() ? std::nullopt : std::optional<std::string>(std::string(piece)));
        if (nul == std::string_view::npos) break;
        pos = nul + 1;
      }
      parts.resize(3);
      auto range = cli::check_time_range(parts[0], parts[1], parts[2], "1d", clock);
      if (range.ok()) check(range.value().from < range.value().to, "a checked range is ordered", input);
      break;
    }
  }
  return 0;
}
