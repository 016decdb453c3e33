/*
 * Turns error codes, signal numbers and wait statuses into readable text. The wait status is
 * decoded with the system's macros, and signal_name supplies the name for both the killed and the
 * stopped case. Nothing is stored between calls.
 */
#include "core/texts/os_error.hpp"

#include <csignal>
#include <cstring>
#include <sys/wait.h>

namespace tessorim {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// The views point at string literals, so they stay valid for the whole run. Real-time signals have
// no case and give the empty text.
std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGSTKFLT: return "SIGSTKFLT";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSYS: return "SIGSYS";
    default: return "";
  }
}

// Takes the raw status that waitpid fills in, not an exit code: on Linux a child that exits with 3
// yields 768, shown as "exit status: 3".
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string out = "signal: " + std::to_string(sig);
    std::string_view name = signal_name(sig);
    // A signal without a name shows its number alone, as in "signal: 40".
    if (!name.empty()) out += " (" + std::string(name) + ")";
    // WCOREDUMP has a meaning only once WIFSIGNALED holds, so it is asked inside this branch.
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  if (WIFSTOPPED(status)) {
    int sig = WSTOPSIG(status);
    std::string out = "stopped (not terminated) by signal: " + std::to_string(sig);
    std::string_view name = signal_name(sig);
    if (!name.empty()) out += " (" + std::string(name) + ")";
    return out;
  }
  if (WIFCONTINUED(status)) return "continued (WIFCONTINUED)";
  return "unrecognised wait status: " + std::to_string(status);
}

}  // namespace tessorim
