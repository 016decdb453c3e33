// The daemon's signal handlers and priority: SIGTERM and SIGINT set the
// shutdown flag and forward SIGUSR2 to the plugin runner, SIGHUP is caught
// and does nothing, SIGPIPE is ignored; nice 10 lowers the priority.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "server/daemon_error.hpp"

namespace tessorim {

// What the handlers share with the rest of the daemon.
struct SignalState {
  std::atomic<bool>* shutdown = nullptr;
  // The cell in which the plugin runner keeps its child's pid (0: none).
  std::shared_ptr<std::atomic<int32_t>> runner_pid;
};

// Installs the handlers over the process's shutdown flag and a fresh
// runner cell (both start cleared). Fails with "Failed to register SIGTERM
// handler" or "Failed to register SIGINT handler" and the system error.
Result<SignalState, DaemonError> install_signal_handlers();

// The handler's body, callable from tests: swaps the flag to true and sends
// SIGUSR2 to the runner when the cell holds a pid above 0.
void handle_stop_signal(std::atomic<bool>& shutdown, const std::atomic<int32_t>& runner_pid) noexcept;

// Lowers the priority by 10; logs "Failed to set nice level" when nice
// really failed (-1 with errno set) and carries on.
void lower_priority();

}  // namespace tessorim
