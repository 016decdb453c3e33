// The process-wide shutdown flag: set by the daemon's SIGTERM/SIGINT
// handlers, read by the tick loop at the top of every tick and before
// every sleep slice. The only global of the daemon besides the logger
// and the host-path root.
#pragma once

#include <atomic>

namespace tessorim {

// The flag itself, for code that takes it as a parameter (the tick loop).
std::atomic<bool>& shutdown_flag() noexcept;

// True once a shutdown was requested.
bool shutdown_requested() noexcept;

// Sets the flag. Async-signal-safe: a lock-free atomic store, nothing else.
void request_shutdown() noexcept;

// Clears the flag again; only tests, which run many loops in one process.
void reset_shutdown_for_tests() noexcept;

}  // namespace tessorim
