// The log target of every event of the fault notifier.
#pragma once

#include <string_view>

namespace tessorim {

inline constexpr std::string_view kNotifierLogTarget = "tessorim_plugins::notifiers";

}  // namespace tessorim
