// Stopping a running daemon from outside: read its PID file, make sure the
// process is tessorim-server, wait for the reboot lock so no database write
// is cut short, send SIGTERM and wait for the process to end.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/daemon_cmdline.hpp"
#include "server/daemon_error.hpp"

namespace tessorim {

// The waits of the stop procedure; tests shorten them.
struct StopOptions {
  std::chrono::milliseconds lock_retry{100};
  std::chrono::milliseconds lock_give_up{600'000};
  int exit_probes = 200;
  std::chrono::milliseconds probe_interval{100};
  // Where the reboot lock lives; empty means the host's /var/zel/tessorim.lock.
  std::filesystem::path reboot_lock;
  // Where /proc/<pid>/cmdline is read; tests point it at a fake tree.
  std::filesystem::path proc_root = "/proc";
};

// The stop sub-command on the `pidfile` option, with the real waits.
DaemonStatus stop_daemon(const std::string& pidfile_option);

// The procedure on a resolved PID file path, with its waits and clock.
DaemonStatus stop_daemon(const std::filesystem::path& pid_path, const StopOptions& options, Clock& clock);

// The command line as shown in messages: NULs as spaces, invalid UTF-8
// replaced, surrounding white space stripped.
std::string display_cmdline(std::string_view raw_cmdline);

}  // namespace tessorim
