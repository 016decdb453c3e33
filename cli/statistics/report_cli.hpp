// The command line of kolvarenix-statistics: the parsed record and the
// parser. Only syntax and numeric form are checked here; what the words
// mean is the report runner's business.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tessorim::statistics {

inline constexpr const char* kProgramName = "kolvarenix-statistics";
inline constexpr const char* kProgramVersion = "3.0.0";

// The parsed command line; built once and handed to the runner by value.
struct Cli {
  bool json = false;
  std::optional<std::string> by_usage;
  uint32_t percentage = 90;
  std::optional<std::string> by_fault;
  uint32_t threshold = 1;
  std::optional<std::string> server_id;
  std::vector<std::string> from;
  std::vector<std::string> to;
  std::optional<std::string> period;
  std::optional<uint32_t> limit;
  std::vector<std::string> show{"all"};
  std::optional<std::string> order_by;
  std::optional<int64_t> id;
  std::string time_unit = "1m";
  std::optional<std::string> for_reseller;
  bool with_domains = false;
  std::optional<std::string> domain;
};

// Parses the arguments. Returns the record, or the exit status after
// --help or --version (0) or a usage error (2), whose texts have been
// written to `out` and `err`.
struct ParsedCli {
  std::optional<Cli> cli;
  int status = 0;
};
ParsedCli parse_report_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tessorim::statistics
