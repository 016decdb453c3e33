/*
 * Binds a C library loaded at run time and passes container limits to it. load_zel_api goes
 * through its stages in order (open the library, resolve three functions, initialise) and returns
 * null at the first that fails; the ZelApi it makes then owns both the handle and the library.
 * zel_api_set_limits checks and converts the limits before it takes that object's lock, so its
 * calls into the library through one ZelApi run one at a time.
 */
#include "core/zelapi.hpp"

#include <stdlib.h>
#include <limits>
#include <utility>

#include "core/log.hpp"

namespace tessorim {

namespace {

constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

}  // namespace

// 5000000000 gives 4294967295, where a plain cast would keep the low 32 bits, 705032704.
uint32_t saturate_to_slot(uint64_t value) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value > kMax ? kMax : value);
}

// The sign is tested before the cast: -1 as an unsigned 64-bit number is the largest there is and
// would saturate to the highest limit.
uint32_t limit_to_slot(int64_t value) { return value < 0 ? 0u : saturate_to_slot(static_cast<uint64_t>(value)); }

KernelLimits make_kernel_limits(const ZelLimits& l) {
  KernelLimits k;
  // Slots go by position, and io/ncpu and mem/ep trade places against ZelLimits: cpu 10, io 20,
  // ncpu 2 begins the slots with 10, 2, 20.
  k.slots = {limit_to_slot(l.cpu),  limit_to_slot(l.ncpu), limit_to_slot(l.io),
             limit_to_slot(l.ep),   limit_to_slot(l.mem),  0u,
             limit_to_slot(l.pmem), limit_to_slot(l.nproc), limit_to_slot(l.iops)};
  return k;
}

Result<OpenedZelLibrary, std::string> open_zel_library() {
  auto first = SharedLibrary::open(kZelLibraryName);
  if (first.ok()) return OpenedZelLibrary{std::move(first).value(), kZelLibraryName};
  // Only the second attempt's text is kept: it names the fallback name.
  auto second = SharedLibrary::open(kZelLibraryFallbackName);
  if (second.ok()) return OpenedZelLibrary{std::move(second).value(), kZelLibraryFallbackName};
  return std::move(second).error();
}

ZelApi::ZelApi(SharedLibrary library, void* handle, DestroyFn destroy, SetupFn setup)
    : destroy_(destroy), setup_(setup), handle_(handle), library_(std::move(library)) {}

ZelApi::~ZelApi() {
  // The handle goes before the library, because destroy_ points into the library's code and must
  // run while it is still loaded.
  if (handle_ != nullptr) {
    destroy_(handle_);
    handle_ = nullptr;
    log_debug(kZelApiLogTarget, "libzel destroyed");
  }
  library_.reset();
}

std::shared_ptr<ZelApi> load_zel_api() {
  auto opened = open_zel_library();
  if (!opened.ok()) {
    log_error(kZelApiLogTarget, "Failed to dlopen libzel (tried " + std::string(kZelLibraryNamesTried) +
                                    "): " + opened.error());
    return nullptr;
  }
  SharedLibrary library = std::move(opened.value().library);
  log_debug(kZelApiLogTarget, "libzel loaded from " + opened.value().name);

  // Resolved in this order; the first missing one ends the load.
  void* addrs[3] = {nullptr, nullptr, nullptr};
  const char* names[3] = {"init_zel", "destroy_zel", "zel_setup"};
  for (int i = 0; i < 3; ++i) {
    auto sym = library.symbol(names[i]);
    if (!sym.ok()) {
      log_error(kZelApiLogTarget, std::string("Failed to resolve ") + names[i] + ": " + sym.error());
      return nullptr;  // `library` unloads on the way out
    }
    addrs[i] = sym.value();
  }
  auto init = reinterpret_cast<ZelApi::InitFn>(addrs[0]);
  auto destroy = reinterpret_cast<ZelApi::DestroyFn>(addrs[1]);
  auto setup = reinterpret_cast<ZelApi::SetupFn>(addrs[2]);

  void* handle = init(&::malloc, &::free);
  // There is no handle to destroy on this path; returning only lets go of the library.
  if (handle == nullptr) {
    log_error(kZelApiLogTarget, "init_zel() returned NULL \u2014 ZEL kernel module not available");
    return nullptr;
  }
  log_info(kZelApiLogTarget, "libzel initialized successfully");
  return std::make_shared<ZelApi>(std::move(library), handle, destroy, setup);
}

Result<void, std::string> zel_api_set_limits(ZelApi& api, uint32_t id, const ZelLimits& limits) {
  if (id == 0) return std::string("Cannot alter ZEL with id 0");
  // A negative limit has no slot value: wrapped it would lift the limit to
  // the maximum, clamped it would set it to 0.
  if (has_negative_limit(limits)) return "Refusing negative limits for ZEL " + std::to_string(id);
  KernelLimits record = make_kernel_limits(limits);

  std::lock_guard<std::mutex> lock(api.mu_);
  // Read under the lock, as run_locked writes it there; it stays true once a callable has thrown.
  if (api.poisoned_) return std::string("libzel mutex poisoned: ") + kPoisonedLockText;
  const int32_t rc = api.setup_(api.handle_, id, &record);
  if (rc == 0) return {};
  return "zel_setup failed for ZEL " + std::to_string(id) + ": error code " + std::to_string(rc);
}

}  // namespace tessorim
