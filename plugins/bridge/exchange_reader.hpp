// The read-back of the exchange document streamed from its text: the
// pull parser drives the record readers directly, and what each member
// gave is staged, so that nothing changes until the whole text has been
// read and found to be JSON. Same rules and texts as the read-back of a
// parsed document (exchange.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "plugins/bridge/exchange.hpp"
#include "core/json/json_pull.hpp"

namespace tessorim {

// The exchanged members, in ascending byte order of their names (the
// order of the written text).
enum ExchangeMember : size_t {
  kZelVersion,
  kDbvexData,
  kDbvexDataForQm,
  kFaults,
  kFirstTick,
  kOldStats,
  kOldTimestamp,
  kProcs,
  kStats,
  kTimestamp,
  kTotalHz,
  kUsers,
  kZelUsage,
  kZelUsages5s,
  kExchangeMemberCount,
};

inline constexpr std::array<std::string_view, kExchangeMemberCount> kExchangeMemberNames = {
    "ZEL_VERSION", "dbvex_data", "dbvex_data_for_qm", "faults",  "first_tick", "old_stats", "old_timestamp",
    "procs",       "stats",      "timestamp",         "totalHz", "users",      "zel_usage", "zel_usages_5s",
};

// The exchanged member of that name, or kExchangeMemberCount.
size_t exchange_member_index(std::string_view name);

// For callers that keep more of a returned document than the record
// holds. Each member callback must consume the member's value from the
// parser and return false only when the parser failed.
class ExchangeReadObserver {
 public:
  virtual ~ExchangeReadObserver() = default;
  // A member of the document that is not exchanged.
  virtual bool other_member(std::string_view key, JsonPull& p) = 0;
  // A "stats" member starts: what an earlier one gave is forgotten.
  virtual void stats_begin() = 0;
  // An entry of "stats" whose value is an object, its members that no
  // field of the container record takes, and its end. Entries are seen
  // even after the member has been refused.
  virtual void stats_entry_begin(std::string_view id) = 0;
  virtual bool stats_entry_member(std::string_view key, JsonPull& p) = 0;
  virtual void stats_entry_end() = 0;
};

class ExchangeStagedRead {
 public:
  ExchangeStagedRead();
  ~ExchangeStagedRead();
  ExchangeStagedRead(ExchangeStagedRead&&) noexcept;
  ExchangeStagedRead& operator=(ExchangeStagedRead&&) noexcept;

  // Reads the members of the document object whose opening bracket the
  // parser has just read, up to its closing bracket. A member read again
  // (in this document or a later one) replaces what was staged for it.
  // Returns false when the parser failed.
  bool read_members(JsonPull& p, ExchangeReadObserver* observer = nullptr);
  // Forgets everything staged, as before the first read.
  void clear();
  // Applies what was staged, as zel_data_update_from_json does for an
  // object: usable members replace, unusable ones keep, absent ones reset.
  ExchangeReadReport apply(ZelData& data);

 private:
  struct Staged;
  std::unique_ptr<Staged> s_;
};

}  // namespace tessorim
