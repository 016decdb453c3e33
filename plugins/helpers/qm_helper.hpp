// The monitoring helper: whether the monitoring service is switched on
// for this host ("status").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "plugins/helpers/helper_runner.hpp"

namespace tessorim {

// The time-out of a monitoring helper run.
inline constexpr uint64_t kQmHelperTimeoutSecs = 15;

// The monitoring helper's reply; the monitoring collector goes on only
// when `qmt_disabled` is false and `client_enabled` is true.
struct QmStatus {
  bool qmt_disabled = false;
  bool client_enabled = false;
  std::optional<std::string> error;

  bool operator==(const QmStatus&) const = default;
};

// Reads the "status" reply: both booleans required, a repeated key refused.
// The error ends with the position.
Result<QmStatus, std::string> read_qm_status(std::string_view text);

// Asks the monitoring helper; nothing is cached and nothing logged.
class QmHelperClient {
 public:
  // `program` empty: the fixed helper path, resolved on every call.
  explicit QmHelperClient(HelperRunner& runner, std::string program = "",
                          uint64_t timeout_secs = kQmHelperTimeoutSecs);

  std::string program() const;
  uint64_t timeout_secs() const { return timeout_secs_; }
  HelperResult<QmStatus> get_qm_status();

 private:
  HelperRunner& runner_;
  std::string program_;
  uint64_t timeout_secs_;
};

namespace helpers {
// get_qm_status through the real runner and the fixed helper path.
HelperResult<QmStatus> get_qm_status();
}  // namespace helpers

}  // namespace tessorim
