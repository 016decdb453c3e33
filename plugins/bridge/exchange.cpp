#include "plugins/bridge/exchange.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "plugins/bridge/exchange_reader.hpp"
#include "core/json/json_pull.hpp"
#include "core/records_json.hpp"

namespace tessorim {
namespace {

using Member = ExchangeMember;
constexpr const auto& kMemberNames = kExchangeMemberNames;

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

// The text of a 32-bit key and a number that sorts like it: the digits
// d1..dn (n <= 10) as the base-11 number (d1+1)..(dn+1) padded with
// zeros to ten places, so a text that is a prefix of another sorts first,
// as in byte order.
struct KeyText {
  std::array<char, 10> digits;
  uint8_t len;
  uint64_t order;
};

KeyText key_text(uint32_t key) {
  KeyText k{};
  k.len = static_cast<uint8_t>(std::to_chars(k.digits.data(), k.digits.data() + k.digits.size(), key).ptr -
                               k.digits.data());
  for (size_t i = 0; i < 10; ++i) {
    k.order = k.order * 11 + (i < k.len ? static_cast<uint64_t>(k.digits[i] - '0' + 1) : 0);
  }
  return k;
}

// Appends `n` bytes of room to `out` and returns where it starts; the
// caller writes there and then cuts `out` back with end_room.
char* make_room(std::string& out, size_t n) {
  const size_t old = out.size();
  out.resize(old + n);
  return out.data() + old;
}

void end_room(std::string& out, const char* end) { out.resize(static_cast<size_t>(end - out.data())); }

// Between two records: hands the text written so far to the sender once
// it holds a piece's worth. The plain writer never spills.
struct NoSpill {
  bool operator()(std::string&) const { return true; }
};

struct PieceSpill {
  size_t piece;
  const ExchangeTextSpill* spill;
  bool operator()(std::string& out) const { return out.size() < piece || (*spill)(out); }
};

// A map's entries in ascending byte order of their decimal keys. False
// when the spill stopped the writing.
template <typename R, typename Spill = NoSpill>
bool append_keyed_text(std::string& out, const std::unordered_map<uint32_t, R>& map, const Spill& spill = {}) {
  struct Entry {
    KeyText key;
    const R* record;
  };
  std::vector<Entry> entries;
  entries.reserve(map.size());
  for (const auto& [key, record] : map) entries.push_back({key_text(key), &record});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key.order < b.key.order; });
  const RecordDef<R>& def = record_def<R>();
  char* p = make_room(out, 1);
  *p++ = '{';
  bool first = true;
  for (const Entry& e : entries) {
    // Room for the separator, the quoted key and its colon, and the record.
    end_room(out, p);
    if (!spill(out)) return false;
    p = make_room(out, 14 + record_text_room(*e.record, def));
    if (!first) *p++ = ',';
    first = false;
    *p++ = '"';
    std::memcpy(p, e.key.digits.data(), e.key.len);
    p += e.key.len;
    *p++ = '"';
    *p++ = ':';
    p = write_record_text(p, *e.record, def);
  }
  end_room(out, p);
  out += '}';
  return true;
}

template <typename R, typename Spill = NoSpill>
bool append_list_text(std::string& out, const std::vector<R>& list, const Spill& spill = {}) {
  const RecordDef<R>& def = record_def<R>();
  char* p = make_room(out, 1);
  *p++ = '[';
  bool first = true;
  for (const R& record : list) {
    end_room(out, p);
    if (!spill(out)) return false;
    p = make_room(out, 2 + record_text_room(record, def));
    if (!first) *p++ = ',';
    first = false;
    p = write_record_text(p, record, def);
  }
  end_room(out, p);
  out += ']';
  return true;
}

// Room for the longest text the record can give.
size_t record_text_bound(const ZelData& data) {
  auto map_room = [](const auto& map) {
    using R = typename std::remove_reference_t<decltype(map)>::mapped_type;
    return map.size() * (record_def<R>().text_room + 14);
  };
  auto list_room = [](const auto& list) {
    size_t room = 0;
    for (const auto& r : list) room += record_text_room(r, record_def<std::remove_cv_t<std::remove_reference_t<decltype(r)>>>()) + 1;
    return room;
  };
  return 512 + map_room(data.stats) + map_room(data.old_stats) + map_room(*data.zel_usages_5s) +
         map_room(data.zel_usage) + map_room(data.faults) + map_room(data.dbvex_data_for_qm) + list_room(data.users) +
         list_room(data.dbvex_data);
}

// The document's text in the order of its member names. False when the
// spill stopped the writing.
template <typename Spill>
bool write_document_text(std::string& out, const ZelData& data, const Spill& spill) {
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
  if (!append_list_text(out, data.dbvex_data, spill)) return false;
  if (!data.dbvex_data_for_qm.empty()) {
    key(kDbvexDataForQm);
    if (!append_keyed_text(out, data.dbvex_data_for_qm, spill)) return false;
  }
  key(kFaults);
  if (!append_keyed_text(out, data.faults, spill)) return false;
  key(kFirstTick);
  append_json_bool(out, data.first_tick);
  key(kOldStats);
  if (!append_keyed_text(out, data.old_stats, spill)) return false;
  key(kOldTimestamp);
  append_json_i64(out, data.old_timestamp);
  key(kProcs);
  append_json_u64(out, data.procs);
  key(kStats);
  if (!append_keyed_text(out, data.stats, spill)) return false;
  key(kTimestamp);
  append_json_i64(out, data.timestamp);
  key(kTotalHz);
  append_json_u64(out, data.totalHz);
  key(kUsers);
  if (!append_list_text(out, data.users, spill)) return false;
  key(kZelUsage);
  if (!append_keyed_text(out, data.zel_usage, spill)) return false;
  key(kZelUsages5s);
  if (!append_keyed_text(out, *data.zel_usages_5s, spill)) return false;
  out += '}';
  return true;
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
  append_zel_data_json_text(out, data);
  return out;
}

void append_zel_data_json_text(std::string& out, const ZelData& data) {
  // Reserved for the longest text the record can give, so the text never
  // moves while it grows; pages beyond its real size are never touched.
  out.reserve(out.size() + record_text_bound(data));
  (void)write_document_text(out, data, NoSpill{});
}

bool write_zel_data_json_text(std::string& out, const ZelData& data, size_t piece, const ExchangeTextSpill& spill) {
  // Only a piece and one record are held at a time; a buffer kept across
  // calls has this room already.
  out.reserve(out.size() + piece + 65536);
  return write_document_text(out, data, PieceSpill{piece, &spill});
}

Result<ExchangeReadReport, std::string> zel_data_update_from_json_text(ZelData& data, std::string_view text) {
  // Streamed: the records are read straight from the text, and applied
  // only once the whole text has been found to be JSON.
  JsonPull p(text);
  JsonPull::Value root;
  ExchangeStagedRead staged;
  if (p.value(root)) {
    if (root.kind == JsonKind::Object) {
      staged.read_members(p);
    } else if (root.kind == JsonKind::Array) {
      p.skip_rest(root.kind, true);
    }
  }
  if (!p.finish()) return p.error();
  if (root.kind != JsonKind::Object) return ExchangeReadReport{};
  return staged.apply(data);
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
