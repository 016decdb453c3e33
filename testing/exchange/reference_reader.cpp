#include "testing/exchange/reference_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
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

template <typename V>
ExchangeReadReport update_from(ZelData& data, const V& doc) {
  ExchangeReadReport report;
  if (doc.kind() != JsonKind::Object) return report;
  report.applied = true;

  // A later member of the same name replaces an earlier one, as it does
  // in a parsed JSON value.
  std::array<std::optional<V>, kMemberCount> found;
  doc.each_member([&](std::string_view key, const V& value) {
    auto it = std::lower_bound(kMemberNames.begin(), kMemberNames.end(), key);
    if (it != kMemberNames.end() && *it == key) found[static_cast<size_t>(it - kMemberNames.begin())].emplace(value);
    return true;
  });

  auto refuse = [&](Member m, std::string err) {
    report.refused.push_back(std::string(kMemberNames[m]) + ": " + std::move(err));
  };

  auto unsigned_member = [&](Member m, uint64_t max, std::string_view expected, auto& field) {
    using T = std::remove_reference_t<decltype(field)>;
    if (!found[m]) {
      field = 0;
      return;
    }
    uint64_t value = 0;
    std::string err = read_json_unsigned(*found[m], max, expected, value);
    if (err.empty()) {
      field = static_cast<T>(value);
    } else {
      refuse(m, std::move(err));
    }
  };
  // The version and the processor count are 32-bit fields: a wider
  // number is refused rather than stored with its high bits cut off.
  unsigned_member(kZelVersion, std::numeric_limits<uint32_t>::max(), "u32", data.ZEL_VERSION);
  unsigned_member(kProcs, std::numeric_limits<uint32_t>::max(), "u32", data.procs);
  unsigned_member(kTotalHz, std::numeric_limits<uint64_t>::max(), "u64", data.totalHz);

  auto signed_member = [&](Member m, int64_t& field) {
    if (!found[m]) {
      field = 0;
      return;
    }
    int64_t value = 0;
    std::string err = read_json_signed(*found[m], value);
    if (err.empty()) {
      field = value;
    } else {
      refuse(m, std::move(err));
    }
  };
  signed_member(kTimestamp, data.timestamp);
  signed_member(kOldTimestamp, data.old_timestamp);

  if (!found[kFirstTick]) {
    data.first_tick = false;
  } else {
    bool value = false;
    std::string err = read_json_bool(*found[kFirstTick], value);
    if (err.empty()) {
      data.first_tick = value;
    } else {
      refuse(kFirstTick, std::move(err));
    }
  }

  auto map_member = [&](Member m, auto& field) {
    using Map = std::remove_reference_t<decltype(field)>;
    using R = typename Map::mapped_type;
    if (!found[m]) {
      field.clear();
      return;
    }
    auto r = read_record_map(*found[m], record_def<R>());
    if (r) {
      field = std::move(r).value();
    } else {
      refuse(m, std::move(r).error());
    }
  };
  map_member(kStats, data.stats);
  map_member(kOldStats, data.old_stats);
  map_member(kZelUsage, data.zel_usage);
  map_member(kFaults, data.faults);
  map_member(kDbvexDataForQm, data.dbvex_data_for_qm);

  // The per-tick usage is a shared snapshot: install a new one so that
  // holders of the previous map keep what they saw.
  if (!found[kZelUsages5s]) {
    data.zel_usages_5s = std::make_shared<const ZelUsageMap>();
  } else {
    auto r = read_record_map(*found[kZelUsages5s], record_def<ZelUsage>());
    if (r) {
      data.zel_usages_5s = std::make_shared<const ZelUsageMap>(std::move(r).value());
    } else {
      refuse(kZelUsages5s, std::move(r).error());
    }
  }

  auto list_member = [&](Member m, auto& field) {
    using List = std::remove_reference_t<decltype(field)>;
    using R = typename List::value_type;
    if (!found[m]) {
      field.clear();
      return;
    }
    auto r = read_record_list(*found[m], record_def<R>());
    if (r) {
      field = std::move(r).value();
    } else {
      refuse(m, std::move(r).error());
    }
  };
  list_member(kUsers, data.users);
  list_member(kDbvexData, data.dbvex_data);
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
