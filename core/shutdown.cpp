#include "core/shutdown.hpp"

namespace tessorim {

namespace {

// A signal handler may only touch a lock-free atomic; constant
// initialisation keeps the flag usable before any static constructor ran.
static_assert(std::atomic<bool>::is_always_lock_free, "the shutdown flag must be lock-free");
constinit std::atomic<bool> g_shutdown{false};

}  // namespace

std::atomic<bool>& shutdown_flag() noexcept { return g_shutdown; }

bool shutdown_requested() noexcept { return g_shutdown.load(); }

void request_shutdown() noexcept { g_shutdown.store(true); }

void reset_shutdown_for_tests() noexcept { g_shutdown.store(false); }

}  // namespace tessorim
