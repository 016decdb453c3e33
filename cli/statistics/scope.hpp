// Which containers one report covers.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tessorim::statistics {

// Every container of the server.
struct AllScope {
  bool operator==(const AllScope&) const = default;
};
// One container, reported as a time series.
struct SingleScope {
  int64_t id = 0;
  bool operator==(const SingleScope&) const = default;
};
// One reseller's containers: its users' uids in the panel's order, then
// its own uid and its container id.
struct IdsScope {
  std::vector<uint64_t> ids;
  bool operator==(const IdsScope&) const = default;
};
// The caller may not see what was asked: the run answers with this message.
struct DeniedScope {
  std::string message;
  bool operator==(const DeniedScope&) const = default;
};

using ReportScope = std::variant<AllScope, SingleScope, IdsScope, DeniedScope>;

}  // namespace tessorim::statistics
