// The command line of kolvarenix-top.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tessorim::top {

inline constexpr const char* kTopProgram = "kolvarenix-top";
inline constexpr const char* kTopVersion = "3.0.0";

struct Cli {
  bool json = false;
  bool hide_mysql = false;
  std::optional<std::string> username;
  std::optional<std::string> for_reseller;
  std::optional<std::string> domain;
  uint64_t max = 25;
  std::string order_by = "cpu";
  bool domains = false;
};

// Parses the arguments (argv[0] the program) into `cli`. Returns none
// when the run goes on, else the exit status after help or version (0)
// or a usage error (2), whose texts went to `out` and `err`. Every
// option and flag may be given once; `--max` takes an optional "+" and
// digits only.
std::optional<int> parse_top_cli(int argc, const char* const* argv, Cli& cli, std::ostream& out, std::ostream& err);
// The same on the arguments after the program name.
std::optional<int> parse_top_cli(const std::vector<std::string>& args, Cli& cli, std::ostream& out,
                                 std::ostream& err);

}  // namespace tessorim::top
