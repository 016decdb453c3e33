// The two trust checks that guard every file the daemon runs or loads
// code from: the file must be owned by root and writable by nobody else,
// and so must every directory above it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessorim {

// Checks the file (links followed) and every ancestor of its canonical
// path up to "/" (up to the simulated root, for a file below it, in a
// simulated-host build). Returns the reason text of the first failing test, or
// none when the file is trusted. Used for the runner script and for every
// file the runner lists.
std::optional<std::string> check_trusted_file(std::string_view path);

// Checks the path itself and each lexical parent up to "/" (or up to the
// simulated root, as above) without following links: a symbolic link
// anywhere is refused. Returns the first
// failing test's reason, or none. Used for the plugins directory and for
// each resolved plugin file.
std::optional<std::string> check_trusted_dir(std::string_view path);

// The low twelve mode bits in octal without prefix or leading zeros
// ("755", "1777"), as the reasons write them.
std::string mode_octal_text(unsigned mode);

}  // namespace tessorim
