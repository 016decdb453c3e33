// Command lines of the tools on CLI11, parsed as the daemon parses its
// own: help and version on standard output with status 0, usage errors
// with the usage text on standard error with status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace tessorim::cli {

// Parses the arguments into `app`. Returns none when the run goes on,
// else the exit status after help or version (0) or a usage error (2),
// whose texts have been written to `out` and `err`.
std::optional<int> parse_tool_cli(CLI::App& app, int argc, const char* const* argv, std::ostream& out,
                                  std::ostream& err);

// An option taking one unsigned 32-bit decimal number (an optional "+",
// digits only, at most 4294967295); anything else is a usage error.
CLI::Option* add_u32_option(CLI::App& app, const std::string& name, std::optional<uint32_t>& target,
                            const std::string& help);
// The same with a value that stays when the option is absent.
CLI::Option* add_u32_option(CLI::App& app, const std::string& name, uint32_t& target, const std::string& help);

// Gives SIGPIPE its default action back, so writing into a closed pipe
// ends the tool instead of failing each write.
void restore_default_sigpipe();

}  // namespace tessorim::cli
