// The top viewer's sources of the database vexator's figures and state:
// the daemon's vexator snapshot file, the vexator's top tool run live and
// the vex helper's mode. None of them fails: every problem gives an
// empty or default result. The figures are floats, as the viewer sorts
// and prints them (the daemon's own saver keeps integers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "plugins/helpers/helper_runner.hpp"
#include "plugins/helpers/vex_helper.hpp"

namespace tessorim::vexmon {

// One database user's figures.
struct UserVexFigures {
  double cpu = 0.0;
  double io = 0.0;  // read + write, size suffixes applied
  std::string cause_of_restrict = "-";  // "cpu", "read", "write", "unknown" or "-"
  int64_t time_of_restrict = 0;

  bool operator==(const UserVexFigures&) const = default;
};

// Database user name -> figures; the order means nothing.
using VexFiguresByUser = std::unordered_map<std::string, UserVexFigures>;

// The longest the top tool may run (as the daemon's saver allows it).
inline constexpr uint64_t kVexmonTimeoutSecs = 10;

// The snapshot file's text read strictly ({"dbvex_data": {name: stats}});
// an empty map for any text that is not that.
VexFiguresByUser parse_vexmon_data(std::string_view text);
// The host's snapshot file; an empty map when it is missing, unreadable
// or not UTF-8.
VexFiguresByUser read_vexmon_data();

// A size figure of the top tool: a decimal float, or one with a K, M or
// G suffix (either case, powers of 1024); 0 for anything else. NaN and
// infinities count as 0.
double parse_size(std::string_view text);
// The restriction field: ("-", 0) for "" and "-", else the cause found in
// it ("cpu", "read", "write", "unknown") and the number after its last "/".
std::pair<std::string, int64_t> parse_restriction(std::string_view field);

// Adds the top tool's output lines (after the first) to the map: a line
// whose CPU or I/O figure is greater than the entry's replaces the whole
// entry; one that does not still gives an unrestricted entry its cause and
// time, so a restriction is never lost.
void merge_vexmon_output(VexFiguresByUser& data, std::string_view output);
// Runs the top tool with "-c" and merges its output; the map stays as it
// is when the tool cannot be started, fails or outlives the time-out.
void run_vexmon(VexFiguresByUser& data, HelperRunner& runner = real_helper_runner(),
                uint64_t timeout_secs = kVexmonTimeoutSecs);

// The vex helper's "vexator-mode" answer: a JSON string decoded, any other
// text as printed (trimmed); "none" when the helper cannot be started,
// fails or outlives the time-out.
std::string vex_mode(const std::string& helper_path, HelperRunner& runner = real_helper_runner(),
                     uint64_t timeout_secs = kVexHelperTimeoutSecs);

}  // namespace tessorim::vexmon
