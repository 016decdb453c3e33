#include "server/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "core/texts/os_error.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_server";

static_assert(std::atomic<int32_t>::is_always_lock_free, "the runner cell must be lock-free");
static_assert(std::atomic<std::atomic<int32_t>*>::is_always_lock_free, "the cell pointer must be lock-free");

// The handler reaches the cell through this pointer; the cell itself is
// kept alive by the SignalState for the rest of the process.
std::atomic<std::atomic<int32_t>*> g_runner_cell{nullptr};

extern "C" void on_stop_signal(int) {
  int saved = errno;
  std::atomic<int32_t>* cell = g_runner_cell.load();
  if (cell != nullptr) {
    handle_stop_signal(shutdown_flag(), *cell);
  } else {
    shutdown_flag().exchange(true);
  }
  errno = saved;
}

extern "C" void on_hangup(int) {}

int install(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void handle_stop_signal(std::atomic<bool>& shutdown, const std::atomic<int32_t>& runner_pid) noexcept {
  shutdown.exchange(true);
  int32_t pid = runner_pid.load(std::memory_order_relaxed);
  if (pid > 0) (void)::kill(static_cast<pid_t>(pid), SIGUSR2);
}

Result<SignalState, DaemonError> install_signal_handlers() {
  SignalState state;
  state.shutdown = &shutdown_flag();
  state.shutdown->store(false);
  state.runner_pid = std::make_shared<std::atomic<int32_t>>(0);
  // The cell must outlive every signal, static destruction included, so a
  // share of it is deliberately never released.
  static auto* keep_alive = new std::shared_ptr<std::atomic<int32_t>>();
  *keep_alive = state.runner_pid;
  g_runner_cell.store(state.runner_pid.get());

  // SIGHUP gets a handler, not SIG_IGN, so programs the daemon starts
  // begin with the default disposition. A failure is of no consequence.
  (void)install(SIGHUP, on_hangup);
  // Writes to a closed pipe (a dead helper) must fail with EPIPE, not kill us.
  (void)::signal(SIGPIPE, SIG_IGN);

  if (install(SIGTERM, on_stop_signal) != 0)
    return DaemonError("Failed to register SIGTERM handler", {os_error_text(errno)});
  if (install(SIGINT, on_stop_signal) != 0)
    return DaemonError("Failed to register SIGINT handler", {os_error_text(errno)});
  return state;
}

void lower_priority() {
  errno = 0;
  int rc = ::nice(10);
  if (rc == -1 && errno != 0) {
    log_warn(kTarget, "Failed to set nice level", {{"error", log_display(os_error_text(errno))}});
  }
}

}  // namespace tessorim
