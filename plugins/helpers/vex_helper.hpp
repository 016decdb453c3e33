// The database vexator's helper: each user's vexator limits ("limits").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "plugins/helpers/helper_runner.hpp"

namespace tessorim {

// The time-out of a vexator or monitoring helper run.
inline constexpr uint64_t kVexHelperTimeoutSecs = 15;

// One user's entry of the vexator helper's reply; units are the vexator's.
struct VexLimits {
  std::optional<double> cpu;
  std::optional<double> io;
  std::optional<std::string> error;
  // True when the vexator is absent; then no vexator limits are collected.
  bool absent = false;

  bool operator==(const VexLimits&) const = default;
};

using VexLimitsByUser = std::map<std::string, VexLimits>;

// Reads the "limits" reply: an object from user name to VexLimits (a name
// given twice keeps its later entry). The error ends with the position.
Result<VexLimitsByUser, std::string> read_vex_limits(std::string_view text);

// Asks the vexator helper; nothing is cached and nothing logged.
class VexHelperClient {
 public:
  // `program` empty: the fixed helper path, resolved on every call.
  explicit VexHelperClient(HelperRunner& runner, std::string program = "",
                           uint64_t timeout_secs = kVexHelperTimeoutSecs);

  std::string program() const;
  uint64_t timeout_secs() const { return timeout_secs_; }
  // The limits of these users (and of any other user the helper names);
  // an empty list answers empty without running the helper.
  HelperResult<VexLimitsByUser> get_vex_limits(const std::vector<std::string>& users);

 private:
  HelperRunner& runner_;
  std::string program_;
  uint64_t timeout_secs_;
};

namespace helpers {
// get_vex_limits through the real runner and the fixed helper path.
HelperResult<VexLimitsByUser> get_vex_limits(const std::vector<std::string>& users);
}  // namespace helpers

}  // namespace tessorim
