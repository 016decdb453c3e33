// How the notification preference tool runs the programs it asks (the
// control-panel helper, the settings reader and the isolation commands):
// from an argument vector with an empty standard input, both outputs
// captured, through the shared helper runner.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "plugins/helpers/helper_output.hpp"
#include "plugins/helpers/helper_runner.hpp"

namespace tessorim::statsnotifier {

// A run bounded at the control-panel helper's 30 s. The error is the
// system error text of a program that could not be started, or the
// runner's own text (a time-out), so callers can say "failed to run ...".
Result<HelperOutput, std::string> run_child(HelperRunner& runner, const std::string& program,
                                            const std::vector<std::string>& args);

// Control characters written as escapes ("\n", "\t", "\x01"), so that a
// child's text logged as a field keeps one event on one line.
std::string escape_controls(std::string_view text);

}  // namespace tessorim::statsnotifier
