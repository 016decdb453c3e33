// Records described by a table of their fields, read and written by one
// set of rules: every field required (unless marked optional) and never
// null, unknown members skipped, duplicate fields refused, and an array of
// the fields in declaration order accepted as well (trailing optional
// fields may be left out down to the record's minimum length). Error texts follow the JSON
// reader's wording ("missing field `id`", "invalid length 25, expected
// struct ProcZelEntry with 26 elements", "invalid type: null, expected f64").
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json/json_view.hpp"
#include "core/json/json_writer.hpp"
#include "core/json/record_texts.hpp"

namespace tessorim {

template <typename R>
using FieldMember = std::variant<uint32_t R::*, uint64_t R::*, int64_t R::*, double R::*, bool R::*, std::string R::*>;

// Whether a record's object form must name a field. A missing optional
// field keeps the record's default value.
enum class FieldPresence : uint8_t { Required, Optional };

template <typename R>
struct FieldDef {
  std::string_view key;
  FieldMember<R> member;
  FieldPresence presence = FieldPresence::Required;
};

// A record's fields in declaration order, its texts, and the order of
// its keys in written text (ascending bytes). `min_array_length` is the
// fewest elements the array form may have (all fields when not given).
template <typename R>
struct RecordDef {
  static constexpr size_t kAllFields = static_cast<size_t>(-1);

  RecordDef(RecordTexts t, std::initializer_list<FieldDef<R>> f, size_t min_array = kAllFields)
      : texts(t), fields(f), min_array_length(std::min(min_array, fields.size())) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence == FieldPresence::Required) {
        required_mask |= uint64_t{1} << i;
      } else {
        has_optional = true;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) sorted.push_back(i);
    std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) { return fields[a].key < fields[b].key; });
    // The text before each value in written order: `{"key":` for the
    // first, `,"key":` for the others.
    text_room = 2;  // the closing bracket, or "{}" for no fields
    for (size_t idx : sorted) {
      std::string prefix(prefixes.empty() ? "{" : ",");
      append_json_string(prefix, fields[idx].key);
      prefix += ':';
      // The longest value of each type: 10 and 20 digits, a sign and 19
      // digits, a double's longest form, "false"; texts are added per record.
      static constexpr size_t kRoom[] = {10, 20, 20, kJsonNumberRoom, 5, 0};
      text_room += prefix.size() + kRoom[fields[idx].member.index()];
      prefixes.push_back(std::move(prefix));
      if (std::holds_alternative<std::string R::*>(fields[idx].member)) has_text = true;
    }
  }
  RecordTexts texts;
  std::vector<FieldDef<R>> fields;
  size_t min_array_length = 0;
  uint64_t required_mask = 0;  // bit i: fields[i] is required
  bool has_optional = false;
  std::vector<size_t> sorted;
  std::vector<std::string> prefixes;  // by position in `sorted`
  size_t text_room = 0;               // written size bound, text fields aside
  bool has_text = false;
};

// The text naming a found value in type and value errors.
std::string json_unexpected_text(JsonKind kind, bool boolean, bool negative, uint64_t magnitude, double number,
                                 std::string_view text);

template <typename V>
std::string unexpected_of(const V& v) {
  switch (v.kind()) {
    case JsonKind::Bool: return json_unexpected_text(JsonKind::Bool, v.boolean(), false, 0, 0, {});
    case JsonKind::Integer: return json_unexpected_text(JsonKind::Integer, false, v.negative(), v.magnitude(), 0, {});
    case JsonKind::Float: return json_unexpected_text(JsonKind::Float, false, false, 0, v.number(), {});
    case JsonKind::String: return json_unexpected_text(JsonKind::String, false, false, 0, 0, v.text());
    default: return json_unexpected_text(v.kind(), false, false, 0, 0, {});
  }
}

template <typename V>
std::string invalid_type(const V& v, std::string_view expected) {
  return "invalid type: " + unexpected_of(v) + ", expected " + std::string(expected) + v.at_value();
}

template <typename V>
std::string invalid_value(const V& v, std::string_view expected) {
  return "invalid value: " + unexpected_of(v) + ", expected " + std::string(expected) + v.at_value();
}

// Primitive field readers: each stores the value and returns "", or
// returns the error text and leaves `out` alone.

// An unsigned integer up to `max`; `expected` names the type ("u32").
template <typename V>
std::string read_json_unsigned(const V& v, uint64_t max, std::string_view expected, uint64_t& out) {
  if (v.kind() != JsonKind::Integer) return invalid_type(v, expected);
  if (v.negative() || v.magnitude() > max) return invalid_value(v, expected);
  out = v.magnitude();
  return {};
}

template <typename V>
std::string read_json_signed(const V& v, int64_t& out) {
  if (v.kind() != JsonKind::Integer) return invalid_type(v, "i64");
  uint64_t m = v.magnitude();
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (v.negative()) {
    if (m > kMinMagnitude) return invalid_value(v, "i64");
    out = m == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(m);
    return {};
  }
  if (m > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid_value(v, "i64");
  out = static_cast<int64_t>(m);
  return {};
}

template <typename V>
std::string read_json_double(const V& v, double& out) {
  if (v.kind() != JsonKind::Integer && v.kind() != JsonKind::Float) return invalid_type(v, "f64");
  out = v.number();
  return {};
}

template <typename V>
std::string read_json_bool(const V& v, bool& out) {
  if (v.kind() != JsonKind::Bool) return invalid_type(v, "a boolean");
  out = v.boolean();
  return {};
}

template <typename V>
std::string read_json_string(const V& v, std::string& out) {
  if (v.kind() != JsonKind::String) return invalid_type(v, "a string");
  out.assign(v.text());
  return {};
}

namespace json_record_detail {

// Reads one field's value into the record; returns an error text or "".
template <typename R, typename V>
std::string read_field(const V& v, const FieldMember<R>& member, R& out) {
  return std::visit(
      [&](auto ptr) -> std::string {
        using T = std::remove_reference_t<decltype(out.*ptr)>;
        if constexpr (std::is_same_v<T, uint32_t>) {
          uint64_t wide = 0;
          std::string err = read_json_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32", wide);
          if (err.empty()) out.*ptr = static_cast<uint32_t>(wide);
          return err;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return read_json_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64", out.*ptr);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return read_json_signed(v, out.*ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          return read_json_double(v, out.*ptr);
        } else if constexpr (std::is_same_v<T, bool>) {
          return read_json_bool(v, out.*ptr);
        } else {
          return read_json_string(v, out.*ptr);
        }
      },
      member);
}

}  // namespace json_record_detail

// Reads one record from an object or an array of its fields.
template <typename R, typename V>
Result<R, std::string> read_record(const V& v, const RecordDef<R>& def) {
  R out{};
  std::string err;
  const size_t nfields = def.fields.size();
  if (v.kind() == JsonKind::Object) {
    uint64_t seen = 0;
    size_t hint = 0;  // written text lists keys sorted; try the next one first
    v.each_member([&](std::string_view key, const V& value) {
      size_t idx = nfields;
      if (hint < nfields && def.fields[def.sorted[hint]].key == key) {
        idx = def.sorted[hint++];
      } else {
        for (size_t i = 0; i < nfields; ++i) {
          if (def.fields[i].key == key) {
            idx = i;
            break;
          }
        }
        if (idx == nfields) return true;  // unknown member: skipped unread
      }
      uint64_t bit = uint64_t{1} << idx;
      if (seen & bit) {
        err = "duplicate field `" + std::string(key) + "`" + value.at_key();
        return false;
      }
      seen |= bit;
      err = json_record_detail::read_field(value, def.fields[idx].member, out);
      return err.empty();
    });
    if (!err.empty()) return err;
    if (const uint64_t missing = def.required_mask & ~seen) {
      const size_t i = static_cast<size_t>(__builtin_ctzll(missing));
      return "missing field `" + std::string(def.fields[i].key) + "`" + v.at_end();
    }
    return out;
  }
  if (v.kind() == JsonKind::Array) {
    size_t i = 0;
    v.each_element([&](const V& value) {
      if (i >= nfields) {
        err = "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array" + value.at_start();
        return false;
      }
      err = json_record_detail::read_field(value, def.fields[i].member, out);
      ++i;
      return err.empty();
    });
    if (!err.empty()) return err;
    if (i < def.min_array_length) {
      return "invalid length " + std::to_string(i) + ", expected " + std::string(def.texts.length_text) + v.at_end();
    }
    return out;
  }
  return invalid_type(v, def.texts.struct_text);
}

// Reads a JSON array of records, in order.
template <typename R, typename V>
Result<std::vector<R>, std::string> read_record_list(const V& v, const RecordDef<R>& def) {
  if (v.kind() != JsonKind::Array) return invalid_type(v, "a sequence");
  std::vector<R> out;
  out.reserve(v.size());
  std::string err;
  v.each_element([&](const V& item) {
    auto r = read_record(item, def);
    if (!r) {
      err = std::move(r).error();
      return false;
    }
    out.push_back(std::move(r).value());
    return true;
  });
  if (!err.empty()) return err;
  return out;
}

// The number of a map key: digits only, no sign, no leading zero except
// "0" itself, within 0..4294967295. False for any other text.
bool parse_map_key_u32(std::string_view key, uint32_t& out);

// Reads a JSON object keyed by decimal container ids. A later member
// with the same number replaces the earlier one.
template <typename R, typename V>
Result<std::unordered_map<uint32_t, R>, std::string> read_record_map(const V& v, const RecordDef<R>& def) {
  if (v.kind() != JsonKind::Object) return invalid_type(v, "a map");
  std::unordered_map<uint32_t, R> out;
  out.reserve(v.size());
  std::string err;
  v.each_member([&](std::string_view key, const V& value) {
    uint32_t id = 0;
    if (!parse_map_key_u32(key, id)) {
      std::string quoted;
      append_json_string(quoted, key);
      err = "invalid value: string " + quoted + ", expected u32" + value.at_key();
      return false;
    }
    auto r = read_record(value, def);
    if (!r) {
      err = std::move(r).error();
      return false;
    }
    out.insert_or_assign(id, std::move(r).value());
    return true;
  });
  if (!err.empty()) return err;
  return out;
}

// The record's JSON object (sorted members; non-finite floats as null).
template <typename R>
nlohmann::json record_to_json(const R& r, const RecordDef<R>& def) {
  nlohmann::json out = nlohmann::json::object();
  for (const FieldDef<R>& f : def.fields) {
    std::visit(
        [&](auto ptr) {
          using T = std::remove_cv_t<std::remove_reference_t<decltype(r.*ptr)>>;
          if constexpr (std::is_same_v<T, double>) {
            out[std::string(f.key)] = json_number(r.*ptr);
          } else {
            out[std::string(f.key)] = r.*ptr;
          }
        },
        f.member);
  }
  return out;
}

// The most bytes write_record_text can write for the record.
template <typename R>
size_t record_text_room(const R& r, const RecordDef<R>& def) {
  size_t room = def.text_room;
  if (def.has_text) {
    for (const FieldDef<R>& f : def.fields) {
      if (auto* m = std::get_if<std::string R::*>(&f.member)) room += 2 + 6 * (r.**m).size();
    }
  }
  return room;
}

// Writes the same text json_dump(record_to_json(r, def)) gives at `p`,
// which has record_text_room bytes of room; returns the end.
template <typename R>
char* write_record_text(char* p, const R& r, const RecordDef<R>& def) {
  const size_t nfields = def.sorted.size();
  for (size_t i = 0; i < nfields; ++i) {
    const std::string& prefix = def.prefixes[i];
    std::memcpy(p, prefix.data(), prefix.size());
    p += prefix.size();
    const FieldMember<R>& member = def.fields[def.sorted[i]].member;
    switch (member.index()) {
      case 0: p = write_json_u64(p, r.**std::get_if<0>(&member)); break;
      case 1: p = write_json_u64(p, r.**std::get_if<1>(&member)); break;
      case 2: p = write_json_i64(p, r.**std::get_if<2>(&member)); break;
      case 3: p = write_json_double(p, r.**std::get_if<3>(&member)); break;
      case 4: p = write_json_bool(p, r.**std::get_if<4>(&member)); break;
      default: p = write_json_string(p, r.**std::get_if<5>(&member)); break;
    }
  }
  *p++ = nfields == 0 ? '{' : '}';
  if (nfields == 0) *p++ = '}';
  return p;
}

// Appends the same text json_dump(record_to_json(r, def)) gives.
template <typename R>
void append_record_text(std::string& out, const R& r, const RecordDef<R>& def) {
  const size_t old = out.size();
  out.resize(old + record_text_room(r, def));
  char* end = write_record_text(out.data() + old, r, def);
  out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace tessorim
