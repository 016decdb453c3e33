// The three documents kolvarenix-top prints: permission denied, the
// daemon's state and the usage document. Each is pretty JSON (two spaces
// per level, keys in byte order) followed by a line feed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/top/top_records.hpp"
#include "plugins/helpers/vexctl_status.hpp"

namespace tessorim::top {

// {"context": {}, "result": message, "timestamp": now as a float}.
std::string permission_denied_document(std::string_view message, int64_t now);
// {"result": state text, "timestamp": now as a float}.
std::string daemon_state_document(std::string_view result, int64_t now);

// What the usage document shows.
struct UsageDocument {
  const VexctlStatus* vexctl = nullptr;
  std::string_view mode;
  const std::vector<nlohmann::json>* resellers = nullptr;
  double timestamp = 0.0;
  const std::vector<TopUser>* users = nullptr;
};

// The usage document: "warning" and "context" only for the status
// "error", and only those of them the status has.
std::string usage_document(const UsageDocument& doc);

}  // namespace tessorim::top
