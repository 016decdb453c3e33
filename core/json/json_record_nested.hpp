// Records whose fields are records, lists, optional values or raw JSON
// values, read straight from the pull parser by the rules of
// json_record.hpp: unknown members skipped, duplicate fields refused,
// required fields checked in declaration order at the closing brace, an
// array of the fields in declaration order accepted as well. Fields may
// have defaults: a field the text leaves out keeps the value the record
// was built with. Reading stops at the first error; its text (record rule
// or syntax error) ends with " at line L column C".
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json_record_pull.hpp"

namespace tessorim {

// How a field may be left out. `Defaulted` fields may be missing from the
// object form and from the end of the array form; `ObjectDefaulted` ones
// only from the object form (an absent key reads as none, but an array
// that ends before them is too short).
enum class NestedPresence : uint8_t { Required, Defaulted, ObjectDefaulted };

template <typename R>
struct NestedField {
  std::string_view key;
  // Reads the value whose head was just read, consuming all of it on
  // success; returns "" or the error text.
  std::string (*read)(JsonPull& p, const JsonPull::Value& v, R& out);
  NestedPresence presence = NestedPresence::Required;
};

template <typename R>
struct NestedRecordDef {
  NestedRecordDef(RecordTexts t, std::initializer_list<NestedField<R>> f) : texts(t), fields(f) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence == NestedPresence::Required) required_mask |= uint64_t{1} << i;
      sorted.push_back(i);
    }
    std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) { return fields[a].key < fields[b].key; });
    rank.resize(fields.size());
    for (size_t i = 0; i < sorted.size(); ++i) rank[sorted[i]] = i;
  }
  RecordTexts texts;
  std::vector<NestedField<R>> fields;
  uint64_t required_mask = 0;
  std::vector<size_t> sorted;  // field indices in byte order of their keys
  std::vector<size_t> rank;    // each field's position in `sorted`
};

// The found value's JSON form as held: scalars from their head, a
// container by reading it through and parsing its (checked) text again.
inline std::string pull_raw_json(JsonPull& p, const JsonPull::Value& v, nlohmann::json& out) {
  switch (v.kind) {
    case JsonKind::Null: out = nullptr; return {};
    case JsonKind::Bool: out = v.flag; return {};
    case JsonKind::Integer:
      if (!v.flag) {
        out = v.magnitude;
      } else if (v.magnitude == uint64_t{1} << 63) {
        out = std::numeric_limits<int64_t>::min();
      } else {
        out = -static_cast<int64_t>(v.magnitude);
      }
      return {};
    case JsonKind::Float: out = v.number; return {};
    case JsonKind::String: out = std::string(v.text); return {};
    case JsonKind::Array:
    case JsonKind::Object: break;
  }
  if (!p.skip_rest(v.kind, true)) return p.error();
  const std::string_view text = p.source().substr(v.begin, p.pos() - v.begin);
  out = nlohmann::json::parse(text, nullptr, false);
  return {};
}

// The value readers by type; each consumes the value on success.
inline std::string pull_value(JsonPull& p, const JsonPull::Value& v, double& out) {
  if (v.kind == JsonKind::Float) {
    out = v.number;
    return {};
  }
  return read_json_double(PullView(p, v), out);
}

inline std::string pull_value(JsonPull& p, const JsonPull::Value& v, uint32_t& out) {
  if (v.kind == JsonKind::Integer && !v.flag && v.magnitude <= 0xFFFFFFFFu) {
    out = static_cast<uint32_t>(v.magnitude);
    return {};
  }
  uint64_t wide = 0;
  std::string err = read_json_unsigned(PullView(p, v), std::numeric_limits<uint32_t>::max(), "u32", wide);
  if (err.empty()) out = static_cast<uint32_t>(wide);
  return err;
}

inline std::string pull_value(JsonPull& p, const JsonPull::Value& v, int64_t& out) {
  return read_json_signed(PullView(p, v), out);
}

inline std::string pull_value(JsonPull& p, const JsonPull::Value& v, bool& out) {
  return read_json_bool(PullView(p, v), out);
}

inline std::string pull_value(JsonPull& p, const JsonPull::Value& v, std::string& out) {
  return read_json_string(PullView(p, v), out);
}

inline std::string pull_value(JsonPull& p, const JsonPull::Value& v, nlohmann::json& out) {
  return pull_raw_json(p, v, out);
}

template <typename T>
std::string pull_value(JsonPull& p, const JsonPull::Value& v, std::optional<T>& out);
template <typename T>
std::string pull_value(JsonPull& p, const JsonPull::Value& v, std::vector<T>& out);
template <typename T>
std::string pull_value(JsonPull& p, const JsonPull::Value& v, std::unordered_map<std::string, T>& out);

// A record: the type's definition is found by `nested_record_def(const T*)`
// in the record's own namespace.
template <typename T>
  requires requires { nested_record_def(static_cast<const T*>(nullptr)); }
std::string pull_value(JsonPull& p, const JsonPull::Value& v, T& out);

template <typename T>
std::string pull_value(JsonPull& p, const JsonPull::Value& v, std::optional<T>& out) {
  if (v.kind == JsonKind::Null) {
    out.reset();
    return {};
  }
  return pull_value(p, v, out.emplace());
}

template <typename T>
std::string pull_value(JsonPull& p, const JsonPull::Value& v, std::vector<T>& out) {
  if (v.kind != JsonKind::Array) return invalid_type(PullView(p, v), "a sequence");
  out.clear();
  for (bool first = true;; first = false) {
    const int r = p.next_element(first);
    if (r < 0) return p.error();
    if (r == 0) return {};
    JsonPull::Value ev;
    if (!p.value(ev)) return p.error();
    std::string err = pull_value(p, ev, out.emplace_back());
    if (!err.empty()) return err;
  }
}

// An object keyed by any text; a key given again replaces the earlier
// value.
template <typename T>
std::string pull_value(JsonPull& p, const JsonPull::Value& v, std::unordered_map<std::string, T>& out) {
  if (v.kind != JsonKind::Object) return invalid_type(PullView(p, v), "a map");
  out.clear();
  std::string_view key;
  size_t key_end = 0;
  for (bool first = true;; first = false) {
    const int r = p.next_member(first, key, key_end);
    if (r < 0) return p.error();
    if (r == 0) return {};
    T& slot = out[std::string(key)];
    slot = T{};
    JsonPull::Value ev;
    if (!p.value(ev)) return p.error();
    std::string err = pull_value(p, ev, slot);
    if (!err.empty()) return err;
  }
}

// Reads one record from its object or array form into `out`, which
// holds the defaults of the fields the text may leave out.
template <typename R>
std::string pull_nested_record(JsonPull& p, const JsonPull::Value& v, const NestedRecordDef<R>& def, R& out) {
  const size_t nfields = def.fields.size();
  if (v.kind == JsonKind::Object) {
    uint64_t seen = 0;
    size_t hint = 0;  // written text lists the keys sorted: try the next one first
    std::string_view key;
    size_t key_end = 0;
    for (bool first = true;; first = false) {
      const std::string_view expected = hint < nfields ? def.fields[def.sorted[hint]].key : std::string_view();
      const int r = p.next_member(first, expected, key, key_end);
      if (r < 0) return p.error();
      if (r == 0) break;
      size_t idx = nfields;
      if (r == 2) {
        idx = def.sorted[hint];
      } else {
        for (size_t i = 0; i < nfields; ++i) {
          if (def.fields[i].key == key) {
            idx = i;
            break;
          }
        }
      }
      if (idx == nfields) {
        if (!p.skip_value()) return p.error();
        continue;
      }
      hint = def.rank[idx] + 1;
      const uint64_t bit = uint64_t{1} << idx;
      if (seen & bit) return "duplicate field `" + std::string(key) + "`" + p.where(key_end);
      seen |= bit;
      JsonPull::Value fv;
      if (!p.value(fv)) return p.error();
      std::string err = def.fields[idx].read(p, fv, out);
      if (!err.empty()) return err;
    }
    if (const uint64_t missing = def.required_mask & ~seen) {
      const size_t i = static_cast<size_t>(__builtin_ctzll(missing));
      return "missing field `" + std::string(def.fields[i].key) + "`" + p.where(p.pos());
    }
    return {};
  }
  if (v.kind == JsonKind::Array) {
    size_t i = 0;
    for (bool first = true;; first = false) {
      const int r = p.next_element(first);
      if (r < 0) return p.error();
      if (r == 0) break;
      if (i >= nfields) return "trailing characters" + p.where(p.pos() + 1);
      JsonPull::Value fv;
      if (!p.value(fv)) return p.error();
      std::string err = def.fields[i].read(p, fv, out);
      if (!err.empty()) return err;
      ++i;
    }
    for (; i < nfields; ++i) {
      if (def.fields[i].presence != NestedPresence::Defaulted) {
        return "invalid length " + std::to_string(i) + ", expected " + std::string(def.texts.length_text) +
               p.where(p.pos());
      }
    }
    return {};
  }
  return invalid_type(PullView(p, v), def.texts.struct_text);
}

template <typename T>
  requires requires { nested_record_def(static_cast<const T*>(nullptr)); }
std::string pull_value(JsonPull& p, const JsonPull::Value& v, T& out) {
  return pull_nested_record(p, v, nested_record_def(static_cast<const T*>(nullptr)), out);
}

namespace json_nested_detail {
template <typename>
struct member_of;
template <typename R, typename T>
struct member_of<T R::*> {
  using record = R;
};
}  // namespace json_nested_detail

// The field of member M under `key`, read by the reader of its type.
template <auto M>
NestedField<typename json_nested_detail::member_of<decltype(M)>::record> nested_field(
    std::string_view key, NestedPresence presence = NestedPresence::Required) {
  using R = typename json_nested_detail::member_of<decltype(M)>::record;
  return {key, [](JsonPull& p, const JsonPull::Value& v, R& out) { return pull_value(p, v, out.*M); }, presence};
}

// Reads a whole text holding exactly one record (white space around it).
template <typename R>
Result<R, std::string> read_nested_record_text(std::string_view text, const NestedRecordDef<R>& def) {
  JsonPull p(text);
  JsonPull::Value v;
  if (!p.value(v)) return p.error();
  R out{};
  std::string err = pull_nested_record(p, v, def, out);
  if (!err.empty()) return err;
  if (!p.finish()) return p.error();
  return out;
}

}  // namespace tessorim
