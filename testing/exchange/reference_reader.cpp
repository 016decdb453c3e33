#include "testing/exchange/reference_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>

#include "plugins/bridge/exchange_reader.hpp"
#include "core/json/json_view.hpp"
#include "core/log.hpp"
#include "core/records_json.hpp"

namespace tessorim {
namespace {

constexpr std::string_view kTarget = "tessorim_core::types";

using Member = ExchangeMember;
constexpr size_t kMemberCount = kExchangeMemberCount;
constexpr const auto& kMemberNames = kExchangeMemberNames;

// A later member of the same name replaces an earlier one, as it does in a
// parsed JSON value.
template <typename V>
std::array<std::optional<V>, kMemberCount> members_by_name(const V& doc) {
  std::array<std::optional<V>, kMemberCount> found;
  doc.each_member([&](std::string_view key, const V& value) {
    auto it = std::lower_bound(kMemberNames.begin(), kMemberNames.end(), key);
    if (it != kMemberNames.end() && *it == key) found[static_cast<size_t>(it - kMemberNames.begin())].emplace(value);
    return true;
  });
  return found;
}

// Reads the exchanged members of one document into their fields: a member
// that is absent clears its field, one that is refused leaves it as it was
// and adds "<name>: <reason>" to the report.
template <typename V>
class MemberReader {
 public:
  MemberReader(const V& doc, ExchangeReadReport& report) : found_(members_by_name(doc)), report_(report) {}

  template <typename T>
  void unsigned_member(Member m, uint64_t max, std::string_view expected, T& field) {
    if (!found_[m]) {
      field = 0;
      return;
    }
    uint64_t value = 0;
    std::string err = read_json_unsigned(*found_[m], max, expected, value);
    if (err.empty()) {
      field = static_cast<T>(value);
    } else {
      refuse(m, std::move(err));
    }
  }

  void signed_member(Member m, int64_t& field) {
    if (!found_[m]) {
      field = 0;
      return;
    }
    int64_t value = 0;
    std::string err = read_json_signed(*found_[m], value);
    if (err.empty()) {
      field = value;
    } else {
      refuse(m, std::move(err));
    }
  }

  void bool_member(Member m, bool& field) {
    if (!found_[m]) {
      field = false;
      return;
    }
    bool value = false;
    std::string err = read_json_bool(*found_[m], value);
    if (err.empty()) {
      field = value;
    } else {
      refuse(m, std::move(err));
    }
  }

  template <typename Map>
  void map_member(Member m, Map& field) {
    if (!found_[m]) {
      field.clear();
      return;
    }
    auto r = read_record_map(*found_[m], record_def<typename Map::mapped_type>());
    if (r) {
      field = std::move(r).value();
    } else {
      refuse(m, std::move(r).error());
    }
  }

  // The per-tick usage is a shared snapshot: a new one is installed so
  // that holders of the previous map keep what they saw.
  void shared_map_member(Member m, SharedZelUsageMap& field) {
    if (!found_[m]) {
      field = std::make_shared<const ZelUsageMap>();
      return;
    }
    auto r = read_record_map(*found_[m], record_def<ZelUsage>());
    if (r) {
      field = std::make_shared<const ZelUsageMap>(std::move(r).value());
    } else {
      refuse(m, std::move(r).error());
    }
  }

  template <typename List>
  void list_member(Member m, List& field) {
    if (!found_[m]) {
      field.clear();
      return;
    }
    auto r = read_record_list(*found_[m], record_def<typename List::value_type>());
    if (r) {
      field = std::move(r).value();
    } else {
      refuse(m, std::move(r).error());
    }
  }

 private:
  void refuse(Member m, std::string err) {
    report_.refused.push_back(std::string(kMemberNames[m]) + ": " + std::move(err));
  }

  std::array<std::optional<V>, kMemberCount> found_;
  ExchangeReadReport& report_;
};

template <typename V>
ExchangeReadReport update_from(ZelData& data, const V& doc) {
  ExchangeReadReport report;
  if (doc.kind() != JsonKind::Object) return report;
  report.applied = true;
  MemberReader<V> read(doc, report);
  // The version and the processor count are 32-bit fields: a wider
  // number is refused rather than stored with its high bits cut off.
  read.unsigned_member(kZelVersion, std::numeric_limits<uint32_t>::max(), "u32", data.ZEL_VERSION);
  read.unsigned_member(kProcs, std::numeric_limits<uint32_t>::max(), "u32", data.procs);
  read.unsigned_member(kTotalHz, std::numeric_limits<uint64_t>::max(), "u64", data.totalHz);
  read.signed_member(kTimestamp, data.timestamp);
  read.signed_member(kOldTimestamp, data.old_timestamp);
  read.bool_member(kFirstTick, data.first_tick);
  read.map_member(kStats, data.stats);
  read.map_member(kOldStats, data.old_stats);
  read.map_member(kZelUsage, data.zel_usage);
  read.map_member(kFaults, data.faults);
  read.map_member(kDbvexDataForQm, data.dbvex_data_for_qm);
  read.shared_map_member(kZelUsages5s, data.zel_usages_5s);
  read.list_member(kUsers, data.users);
  read.list_member(kDbvexData, data.dbvex_data);
  return report;
}

}  // namespace

ExchangeReadReport zel_data_update_from_json(ZelData& data, nlohmann::json document) {
  return update_from(data, DomView(document));
}

ExchangeReadReport zel_data_update_from_doc(ZelData& data, const JsonDoc& doc, const JsonNode& document) {
  return update_from(data, DocView(doc, document));
}

ExchangeReadReport apply_reply_zel_data(ZelData& data, const nlohmann::json& reply, std::string_view plugin_name) {
  const nlohmann::json* member = nullptr;
  if (reply.is_object()) {
    auto it = reply.find("zel_data");
    if (it != reply.end()) member = &*it;
  }
  if (member == nullptr || !member->is_object()) {
    // Reading such a reply as an empty document would wipe every
    // exchanged field; a plugin that sent nothing changed nothing.
    log_warn(kTarget, "plugin reply has no zel_data object; cycle record left unchanged",
             {{"plugin", LogValue(plugin_name)}});
    return {};
  }
  return update_from(data, DomView(*member));
}

}  // namespace tessorim
