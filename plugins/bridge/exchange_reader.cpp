/*
 * Turns the text of an exchange document into field updates of a ZelData in two steps.
 * read_members pulls one member at a time from the parser, looks its name up in the sorted name
 * table and keeps the value or the refusal text in a private staging record. apply then moves the
 * usable values into the caller's record and reports the refusals. The caller must confirm between
 * the two that the parser finished cleanly, because read_members stops at the closing bracket of
 * the object and does not look at what follows it.
 */
#include "plugins/bridge/exchange_reader.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/json/json_record_pull.hpp"
#include "core/records_json.hpp"

namespace tessorim {

size_t exchange_member_index(std::string_view name) {
  // The binary search relies on kExchangeMemberNames being in ascending byte order and in step
  // with the enum, since the position found is used directly as the ExchangeMember value.
  auto it = std::lower_bound(kExchangeMemberNames.begin(), kExchangeMemberNames.end(), name);
  if (it == kExchangeMemberNames.end() || *it != name) return kExchangeMemberCount;
  return static_cast<size_t>(it - kExchangeMemberNames.begin());
}

namespace {

// Absent has to stay the first enumerator: the slot array is value-initialised, so a fresh staging
// record starts with every member absent.
enum class Slot : uint8_t { Absent, Usable, Refused };

// Hands the entries of "stats" to the caller's observer.
struct StatsEntries {
  static constexpr bool kActive = true;
  ExchangeReadObserver* observer;
  void entry_begin(std::string_view id) { observer->stats_entry_begin(id); }
  bool member(std::string_view key, JsonPull& p) { return observer->stats_entry_member(key, p); }
  void entry_end() { observer->stats_entry_end(); }
};

}  // namespace

struct ExchangeStagedRead::Staged {
  std::array<Slot, kExchangeMemberCount> slot{};
  std::array<std::string, kExchangeMemberCount> error;
  uint64_t zel_version = 0;
  uint64_t procs = 0;
  uint64_t total_hz = 0;
  int64_t timestamp = 0;
  int64_t old_timestamp = 0;
  bool first_tick = false;
  ProcZelMap stats;
  ProcZelMap old_stats;
  ZelUsageMap usages;
  AggregatedZelUsageMap zel_usage;
  FaultMap faults;
  DbVexQmMap dbvex_for_qm;
  std::vector<UserMapping> users;
  std::vector<DbVexEntry> dbvex;
};

// The special members are defined here because unique_ptr can destroy a Staged only where that
// type is complete; the header merely declares it.
ExchangeStagedRead::ExchangeStagedRead() : s_(std::make_unique<Staged>()) {}
ExchangeStagedRead::~ExchangeStagedRead() = default;
ExchangeStagedRead::ExchangeStagedRead(ExchangeStagedRead&&) noexcept = default;
ExchangeStagedRead& ExchangeStagedRead::operator=(ExchangeStagedRead&&) noexcept = default;

// A new record also makes a moved-from object usable again, as its pointer is null until then.
void ExchangeStagedRead::clear() { s_ = std::make_unique<Staged>(); }

bool ExchangeStagedRead::read_members(JsonPull& p, ExchangeReadObserver* observer) {
  Staged& s = *s_;
  std::string_view key;
  size_t key_end = 0;
  for (bool first = true;; first = false) {
    const int r = p.next_member(first, key, key_end);
    if (r < 0) return false;
    if (r == 0) return true;
    const size_t m = exchange_member_index(key);
    if (m == kExchangeMemberCount) {
      // An unknown member's value must still be consumed, otherwise the next call to next_member
      // would start in the middle of it.
      if (!(observer ? observer->other_member(key, p) : p.skip_value())) return false;
      continue;
    }
    JsonPull::Value v;
    if (!p.value(v)) return false;
    const PullView view(p, v);
    std::string err;

    // Scalars refuse containers, which are then skipped unread.
    auto scalar = [&](auto read) {
      err = read();
      if (is_container(v.kind)) p.skip_rest(v.kind, true);
    };
    auto map = [&](auto& field, auto&&... observer_arg) {
      // Emptied first so that a repeated member replaces the entries of the earlier one instead of
      // merging with them.
      field.clear();
      err = pull_record_map(p, v, record_def<typename std::remove_reference_t<decltype(field)>::mapped_type>(), field,
                            observer_arg...);
    };
    auto list = [&](auto& field) {
      field.clear();
      err = pull_record_list(p, v, record_def<typename std::remove_reference_t<decltype(field)>::value_type>(), field);
    };
    switch (static_cast<ExchangeMember>(m)) {
      // The version and the processor count are 32-bit fields: a wider
      // number is refused rather than stored with its high bits cut off.
      case kZelVersion:
        // 4294967295 is the largest number accepted here; 4294967296 leaves the slot Refused, and
        // the narrowing cast in apply therefore never loses bits.
        scalar([&] { return read_json_unsigned(view, std::numeric_limits<uint32_t>::max(), "u32", s.zel_version); });
        break;
      case kProcs:
        scalar([&] { return read_json_unsigned(view, std::numeric_limits<uint32_t>::max(), "u32", s.procs); });
        break;
      case kTotalHz:
        scalar([&] { return read_json_unsigned(view, std::numeric_limits<uint64_t>::max(), "u64", s.total_hz); });
        break;
      case kTimestamp: scalar([&] { return read_json_signed(view, s.timestamp); }); break;
      case kOldTimestamp: scalar([&] { return read_json_signed(view, s.old_timestamp); }); break;
      case kFirstTick: scalar([&] { return read_json_bool(view, s.first_tick); }); break;
      case kStats:
        if (observer != nullptr) {
          observer->stats_begin();
          map(s.stats, StatsEntries{observer});
        } else {
          map(s.stats);
        }
        break;
      case kOldStats: map(s.old_stats); break;
      case kZelUsages5s: map(s.usages); break;
      case kZelUsage: map(s.zel_usage); break;
      case kFaults: map(s.faults); break;
      case kDbvexDataForQm: map(s.dbvex_for_qm); break;
      case kUsers: list(s.users); break;
      case kDbvexData: list(s.dbvex); break;
      case kExchangeMemberCount: break;
    }
    // A parser failure ends the read, while a refused value only fills err and lets the loop go on
    // to the next member.
    if (p.failed()) return false;
    // The last occurrence decides: a usable "procs" followed by an unusable one ends as Refused,
    // so apply keeps the record's old value and not the first one staged.
    s.slot[m] = err.empty() ? Slot::Usable : Slot::Refused;
    s.error[m] = std::move(err);
  }
}

// Containers and error texts are moved out while the slots stay as they were, so one staged read
// serves one apply; call clear() before staging another document.
ExchangeReadReport ExchangeStagedRead::apply(ZelData& data) {
  Staged& s = *s_;
  ExchangeReadReport report;
  report.applied = true;

  // Returns whether the staged value is to be stored; resets the field
  // when absent and notes a refusal.
  auto take = [&](ExchangeMember m, auto&& reset) {
    switch (s.slot[m]) {
      case Slot::Absent: reset(); return false;
      case Slot::Usable: return true;
      case Slot::Refused:
        report.refused.push_back(std::string(kExchangeMemberNames[m]) + ": " + std::move(s.error[m]));
        return false;
    }
    return false;
  };
  auto value = [&](ExchangeMember m, auto& field, auto staged) {
    // An absent number becomes 0 rather than keeping its old value; only a refused one leaves the
    // field alone.
    if (take(m, [&] { field = 0; })) field = static_cast<std::remove_reference_t<decltype(field)>>(staged);
  };
  auto container = [&](ExchangeMember m, auto& field, auto& staged) {
    if (take(m, [&] { field.clear(); })) field = std::move(staged);
  };

  // The same order as the read-back of a parsed document, so refusals
  // are listed alike.
  value(kZelVersion, data.ZEL_VERSION, s.zel_version);
  value(kProcs, data.procs, s.procs);
  value(kTotalHz, data.totalHz, s.total_hz);
  value(kTimestamp, data.timestamp, s.timestamp);
  value(kOldTimestamp, data.old_timestamp, s.old_timestamp);
  if (take(kFirstTick, [&] { data.first_tick = false; })) data.first_tick = s.first_tick;
  container(kStats, data.stats, s.stats);
  container(kOldStats, data.old_stats, s.old_stats);
  container(kZelUsage, data.zel_usage, s.zel_usage);
  container(kFaults, data.faults, s.faults);
  container(kDbvexDataForQm, data.dbvex_data_for_qm, s.dbvex_for_qm);
  // The per-tick usage is a shared snapshot: install a new one so that
  // holders of the previous map keep what they saw.
  if (take(kZelUsages5s, [&] { data.zel_usages_5s = std::make_shared<const ZelUsageMap>(); })) {
    // The reset for an absent member installs an empty map, not a null pointer, because the
    // writers of the exchange text dereference zel_usages_5s without a null test.
    data.zel_usages_5s = std::make_shared<const ZelUsageMap>(std::move(s.usages));
  }
  container(kUsers, data.users, s.users);
  container(kDbvexData, data.dbvex_data, s.dbvex);
  return report;
}

}  // namespace tessorim
