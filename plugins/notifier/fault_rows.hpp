// The rows of the two fault queries: an account row is a TextRow under the
// query's exact column names (on every backend), a domain row is decoded.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine/text_row.hpp"

namespace tessorim {

// One container of the account fault query: the columns of
// kAccountFaultColumns in that order, values as text ("NULL" for SQL NULL),
// limits and averages already scaled to the units the mails show.
using AccountFaultRow = TextRow;

// The account query's column names, in select-list order.
inline constexpr std::array<std::string_view, 22> kAccountFaultColumns = {
    "id",  "CPUf",   "VMemF", "PMemF", "EPf",  "NprocF", "IOf",   "IOPSf", "lCPU",   "lVMem", "lPMem",
    "lEP", "lNproc", "lIO",   "lIOPS", "aCPU", "aVMem",  "aPMem", "aEP",   "aNproc", "aIO",   "aIOPS"};

// The per-domain query's column names, in select-list order.
inline constexpr std::array<std::string_view, 17> kDomainFaultColumns = {
    "owner_uid", "domain_id", "domain", "CPUf",  "VMemF", "PMemF",  "EPf", "NprocF", "IOf",
    "IOPSf",     "lCPU",      "lVMem",  "lPMem", "lEP",   "lNproc", "lIO", "lIOPS"};

// The summed faults of one domain; a kind is present only when its sum is
// greater than 0.
struct DomainFaultCounts {
  std::optional<int64_t> cpu{}, vmem{}, pmem{}, ep{}, nproc{}, io{}, iops{};
  bool operator==(const DomainFaultCounts&) const = default;
};

// The largest limits of one domain in the window, scaled like the account
// rows (CPU in percent, memory in KB, I/O in KB/s); 0 when unreadable.
struct DomainFaultLimits {
  int64_t cpu = 0, vmem = 0, pmem = 0, ep = 0, nproc = 0, io = 0, iops = 0;
  bool operator==(const DomainFaultLimits&) const = default;
};

// One domain of the per-domain fault query. `domain` is the catalogue name,
// else the document root, else "NULL" for a domain missing from the catalogue.
struct DomainFaultRow {
  int64_t owner_uid = 0;
  std::string domain;
  DomainFaultCounts faults;
  DomainFaultLimits limits;
  bool operator==(const DomainFaultRow&) const = default;
};

// Each owner's domain rows, in query order.
using DomainFaultMap = std::map<int64_t, std::vector<DomainFaultRow>>;

}  // namespace tessorim
