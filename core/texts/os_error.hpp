// Texts of operating-system errors, process exit states and signal
// names, shared by every module that reports them.
#pragma once

#include <string>
#include <string_view>

namespace tessorim {

// "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The display of a wait status: "exit status: 3", "signal: 9 (SIGKILL)",
// with " (core dumped)" appended when the child dumped core.
std::string exit_status_text(int wait_status);

// "SIGKILL" for 9; "" for a number that names no signal.
std::string_view signal_name(int sig);

}  // namespace tessorim
