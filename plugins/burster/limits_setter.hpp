// How the bursting state machines set a container's limits: the container
// library binding, one handle shared by all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/zel_limits.hpp"
#include "core/zelapi.hpp"

namespace tessorim {

class LimitsSetter {
 public:
  // `api` must not be null.
  explicit LimitsSetter(std::shared_ptr<ZelApi> api) : api_(std::move(api)) {}

  // zel_api_set_limits on the shared handle; fails with its text.
  Result<void, std::string> set_limits(uint32_t id, const ZelLimits& limits) const {
    return zel_api_set_limits(*api_, id, limits);
  }

 private:
  std::shared_ptr<ZelApi> api_;
};

}  // namespace tessorim
