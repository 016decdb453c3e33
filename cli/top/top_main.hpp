// The whole run of kolvarenix-top: caller check, daemon state, vexator
// marker and status, the snapshot with its names, scope, order, filters
// and cut, and one JSON document on standard output.
#pragma once

#include <iosfwd>

#include "cli/top/top_cli.hpp"
#include "cli/top/top_host.hpp"

namespace tessorim::top {

inline constexpr const char* kJsonRequired = "Error: --json flag is required";
inline constexpr const char* kDeniedOutsideNamespace =
    "Permission denied. Caller identity cannot be verified outside the initial user namespace.";
inline constexpr const char* kDaemonStopped = "Tessorim is stopped";
inline constexpr const char* kDaemonDead = "Tessorim is dead but subsys locked";

// "Permission denied. Reseller can view information only about himself.
// Option --for-reseller=<value> is forbidden.", the value's bytes that
// are not UTF-8 replaced.
std::string reseller_denied_message(std::string_view value);

// Runs every step after the command line on `host`, writing the document
// to `out` and error reports to `err`; returns the exit status: 0 for the
// usage and daemon-state documents, 1 without --json, for either
// permission-denied document, a snapshot that cannot be parsed and a
// document that could not be written.
int run_top(const Cli& cli, TopHost& host, std::ostream& out, std::ostream& err);

// The program: default SIGPIPE, the command line (2 for a usage error, 0
// after help or version), then run_top on the real host.
int top_main(int argc, const char* const* argv);

}  // namespace tessorim::top
