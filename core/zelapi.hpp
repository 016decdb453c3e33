// The run-time binding to the container library libzel: loading it,
// initialising it once, and setting a container's limits under one lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/shared_library.hpp"
#include "core/zel_limits.hpp"

namespace tessorim {

// The names the library is looked up by, in order, and their joined form
// used in log lines.
inline constexpr const char* kZelLibraryName = "libzel.so.0";
inline constexpr const char* kZelLibraryFallbackName = "libzel.so";
inline constexpr std::string_view kZelLibraryNamesTried = "libzel.so.0, libzel.so";
inline constexpr std::string_view kZelApiLogTarget = "tessorim_core::zelapi";

// The record zel_setup takes by address: nine 32-bit slots in the order
// cpu, ncpu, io, ep, mem, (reserved 0), pmem, nproc, iops.
struct KernelLimits {
  std::array<uint32_t, 9> slots{};
  bool operator==(const KernelLimits&) const = default;
};
static_assert(sizeof(KernelLimits) == 9 * sizeof(uint32_t), "KernelLimits must match the library's layout");

// A 64-bit limit as the library's 32-bit slot holds it: values above the
// slot's range become its maximum, so a huge limit never wraps to a small
// (or zero) one.
uint32_t saturate_to_slot(uint64_t value);
// The same for a signed limit of the normal-limits file. Precondition:
// value >= 0 (negative limits are never sent; a negative value gives 0).
uint32_t limit_to_slot(int64_t value);

// Fills the library's slots from a container's limits (non-negative).
KernelLimits make_kernel_limits(const ZelLimits& limits);

// A loaded container library and the name it was found under.
struct OpenedZelLibrary {
  SharedLibrary library;
  std::string name;
};

// Loads "libzel.so.0", else "libzel.so". On failure, the loader's text of
// the second attempt.
Result<OpenedZelLibrary, std::string> open_zel_library();

// The initialised library. Shared by its holders (std::shared_ptr); the
// library is finalised and unloaded when the last holder lets go.
class ZelApi {
 public:
  using MallocFn = void* (*)(size_t);
  using FreeFn = void (*)(void*);
  using InitFn = void* (*)(MallocFn, FreeFn);
  using DestroyFn = void (*)(void*);
  using SetupFn = int32_t (*)(void*, uint32_t, KernelLimits*);

  // Takes a library whose init_zel already returned `handle` (not null).
  ZelApi(SharedLibrary library, void* handle, DestroyFn destroy, SetupFn setup);
  ~ZelApi();
  ZelApi(const ZelApi&) = delete;
  ZelApi& operator=(const ZelApi&) = delete;

  // Runs `fn` with the binding's lock held. Should `fn` throw, the lock is
  // poisoned and every later zel_api_set_limits fails.
  template <typename F>
  void run_locked(F&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    poisoned_ = true;
    fn();
    poisoned_ = false;
  }

 private:
  friend Result<void, std::string> zel_api_set_limits(ZelApi& api, uint32_t id, const ZelLimits& limits);

  std::mutex mu_;
  bool poisoned_ = false;
  DestroyFn destroy_;
  SetupFn setup_;
  void* handle_;
  SharedLibrary library_;
};

// Loads and initialises the container library. Null when it cannot be
// loaded, lacks a function or has no kernel module; the reason is logged.
std::shared_ptr<ZelApi> load_zel_api();

// Sets the limits of container `id` through the library. Fails with the
// message "Cannot alter ZEL with id 0", "Refusing negative limits for ZEL
// <id>" (nothing is sent), "zel_setup failed for ZEL <id>: error code <n>"
// or "libzel mutex poisoned: ...".
Result<void, std::string> zel_api_set_limits(ZelApi& api, uint32_t id, const ZelLimits& limits);

}  // namespace tessorim
