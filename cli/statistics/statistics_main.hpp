// The entry of kolvarenix-statistics: parse, run one report, print one
// line of JSON.
#pragma once

namespace tessorim::statistics {

// Runs the program; returns its exit status: 0 once the command line is
// parsed and --json given (failures included, told in the document), 2
// for a usage error, 255 without --json.
int statistics_main(int argc, const char* const* argv);

}  // namespace tessorim::statistics
