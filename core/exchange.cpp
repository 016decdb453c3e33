#include "core/exchange.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "core/json_view.hpp"
#include "core/log.hpp"
#include "core/records_json.hpp"

namespace tessorim {
namespace {

constexpr std::string_view kTarget = "tessorim_core::types";

// The exchanged members, in ascending byte order of their names (the
// order of the written text).
enum Member : size_t {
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
  kMemberCount,
};

constexpr std::array<std::string_view, kMemberCount> kMemberNames = {
    "ZEL_VERSION", "dbvex_data", "dbvex_data_for_qm", "faults",    "first_tick", "old_stats", "old_timestamp",
    "procs",       "stats",      "timestamp",         "totalHz", "users",      "zel_usage", "zel_usages_5s",
};

template <typename R>
nlohmann::json keyed_object(const std::unordered_map<uint32_t, R>& map) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, record] : map) {
    auto [text, value] = map_entry_to_json(key, record);
    out[std::move(text)] = std::move(value);
  }
  return out;
}

template <typename R>
nlohmann::json record_array(const std::vector<R>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const R& record : list) out.push_back(to_json_value(record));
  return out;
}

// A map's entries in ascending byte order of their decimal keys.
template <typename R>
void append_keyed_text(std::string& out, const std::unordered_map<uint32_t, R>& map) {
  struct Entry {
    std::array<char, 10> digits;
    uint8_t len;
    const R* record;
    std::string_view text() const { return {digits.data(), len}; }
  };
  std::vector<Entry> entries;
  entries.reserve(map.size());
  for (const auto& [key, record] : map) {
    Entry e{};
    auto res = std::to_chars(e.digits.data(), e.digits.data() + e.digits.size(), key);
    e.len = static_cast<uint8_t>(res.ptr - e.digits.data());
    e.record = &record;
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.text() < b.text(); });
  const RecordDef<R>& def = record_def<R>();
  out += '{';
  bool first = true;
  for (const Entry& e : entries) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += e.text();
    out += "\":";
    append_record_text(out, *e.record, def);
  }
  out += '}';
}

template <typename R>
void append_list_text(std::string& out, const std::vector<R>& list) {
  const RecordDef<R>& def = record_def<R>();
  out += '[';
  bool first = true;
  for (const R& record : list) {
    if (!first) out += ',';
    first = false;
    append_record_text(out, record, def);
  }
  out += ']';
}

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

nlohmann::json zel_data_to_json(const ZelData& data) {
  nlohmann::json out = nlohmann::json::object();
  out["ZEL_VERSION"] = data.ZEL_VERSION;
  out["procs"] = data.procs;
  out["totalHz"] = data.totalHz;
  out["timestamp"] = data.timestamp;
  out["old_timestamp"] = data.old_timestamp;
  out["first_tick"] = data.first_tick;
  out["stats"] = keyed_object(data.stats);
  out["old_stats"] = keyed_object(data.old_stats);
  out["zel_usages_5s"] = keyed_object(*data.zel_usages_5s);
  out["zel_usage"] = keyed_object(data.zel_usage);
  out["faults"] = keyed_object(data.faults);
  out["users"] = record_array(data.users);
  out["dbvex_data"] = record_array(data.dbvex_data);
  if (!data.dbvex_data_for_qm.empty()) out["dbvex_data_for_qm"] = keyed_object(data.dbvex_data_for_qm);
  return out;
}

std::string zel_data_to_json_text(const ZelData& data) {
  std::string out;
  // About 2.5 KB per container when all maps are filled.
  out.reserve(256 + (data.stats.size() + data.old_stats.size()) * 600 + data.zel_usages_5s->size() * 520 +
              data.zel_usage.size() * 480 + data.faults.size() * 140);
  auto key = [&](Member m, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += kMemberNames[m];
    out += "\":";
  };
  out += '{';
  key(kZelVersion, true);
  append_json_u64(out, data.ZEL_VERSION);
  key(kDbvexData);
  append_list_text(out, data.dbvex_data);
  if (!data.dbvex_data_for_qm.empty()) {
    key(kDbvexDataForQm);
    append_keyed_text(out, data.dbvex_data_for_qm);
  }
  key(kFaults);
  append_keyed_text(out, data.faults);
  key(kFirstTick);
  append_json_bool(out, data.first_tick);
  key(kOldStats);
  append_keyed_text(out, data.old_stats);
  key(kOldTimestamp);
  append_json_i64(out, data.old_timestamp);
  key(kProcs);
  append_json_u64(out, data.procs);
  key(kStats);
  append_keyed_text(out, data.stats);
  key(kTimestamp);
  append_json_i64(out, data.timestamp);
  key(kTotalHz);
  append_json_u64(out, data.totalHz);
  key(kUsers);
  append_list_text(out, data.users);
  key(kZelUsage);
  append_keyed_text(out, data.zel_usage);
  key(kZelUsages5s);
  append_keyed_text(out, *data.zel_usages_5s);
  out += '}';
  return out;
}

ExchangeReadReport zel_data_update_from_json(ZelData& data, nlohmann::json document) {
  return update_from(data, DomView(document));
}

ExchangeReadReport zel_data_update_from_doc(ZelData& data, const JsonDoc& doc, const JsonNode& document) {
  return update_from(data, DocView(doc, document));
}

Result<ExchangeReadReport, std::string> zel_data_update_from_json_text(ZelData& data, std::string_view text) {
  auto doc = JsonDoc::parse_borrowed(text);
  if (!doc) return std::move(doc).error();
  return zel_data_update_from_doc(data, doc.value(), doc->root());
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

const std::set<std::string, std::less<>>& usage_field_names() {
  static const std::set<std::string, std::less<>> names = {
      "id",          "reseller_id", "cpu_limit",   "cpu_usage",  "mem_limit",  "mem_usage",
      "io_limit",    "io_usage",    "ep_limit",    "ep_usage",   "nproc_limit", "nproc_usage",
      "iops_limit",  "iops_usage",  "zel_usage",   "memphy_limit", "memphy_usage", "cpu_num",
  };
  return names;
}

nlohmann::json filter_usage_fields(const nlohmann::json* stats) {
  nlohmann::json out = nlohmann::json::object();
  if (stats == nullptr || !stats->is_object()) return out;
  const auto& names = usage_field_names();
  for (auto it = stats->begin(); it != stats->end(); ++it) {
    if (!it.value().is_object()) continue;
    nlohmann::json kept = nlohmann::json::object();
    for (auto inner = it.value().begin(); inner != it.value().end(); ++inner) {
      if (names.find(inner.key()) == names.end()) kept[inner.key()] = inner.value();
    }
    if (!kept.empty()) out[it.key()] = std::move(kept);
  }
  return out;
}

}  // namespace tessorim
