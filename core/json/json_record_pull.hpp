// The record readers of json_record.hpp driven straight by the pull
// parser: the same rules and error texts, without a parse tree. Each
// reader takes the head of the value (just read with JsonPull::value) and
// consumes the whole value, also when it refuses it; it returns "" or the
// first error text. When the parser fails (p.failed()), the text is
// meaningless and the caller reports the parser's error instead.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/json_pull.hpp"
#include "core/json/json_record.hpp"

namespace tessorim {

// One value head seen through the interface the field readers take.
class PullView {
 public:
  PullView(const JsonPull& p, const JsonPull::Value& v) : p_(&p), v_(&v) {}

  JsonKind kind() const { return v_->kind; }
  bool boolean() const { return v_->flag; }
  bool negative() const { return v_->flag; }
  uint64_t magnitude() const { return v_->magnitude; }
  double number() const {
    if (v_->kind == JsonKind::Integer) {
      const double d = static_cast<double>(v_->magnitude);
      return v_->flag ? -d : d;
    }
    return v_->number;
  }
  std::string_view text() const { return v_->text; }
  // After a scalar, at the opening bracket of a container.
  std::string at_value() const {
    const bool container = v_->kind == JsonKind::Array || v_->kind == JsonKind::Object;
    return p_->where(container ? v_->begin + 1 : v_->end);
  }

 private:
  const JsonPull* p_;
  const JsonPull::Value* v_;
};

inline bool is_container(JsonKind k) { return k == JsonKind::Object || k == JsonKind::Array; }

// What happens to the members of a record object that no field takes:
// the default skips them unread.
struct SkipUnknownMembers {
  bool operator()(std::string_view, JsonPull& p) const { return p.skip_value(); }
};

namespace json_record_detail {

template <typename R>
size_t field_index(const RecordDef<R>& def, std::string_view key, size_t& hint) {
  const size_t nfields = def.fields.size();
  // Written text lists the keys sorted: try the next one first.
  if (hint < nfields && def.fields[def.sorted[hint]].key == key) return def.sorted[hint++];
  for (size_t i = 0; i < nfields; ++i) {
    if (def.fields[i].key == key) return i;
  }
  return nfields;
}

// The rest of a record object after a refusal: members no field takes
// still go to `unknown`, so that observers see them all.
template <typename R, typename Unknown>
void finish_record_object(JsonPull& p, const RecordDef<R>& def, Unknown& unknown, bool first) {
  std::string_view key;
  size_t key_end = 0;
  size_t hint = def.fields.size();
  for (;; first = false) {
    const int r = p.next_member(first, key, key_end);
    if (r <= 0) return;
    const bool known = field_index(def, key, hint) < def.fields.size();
    if (!(known ? p.skip_value() : unknown(key, p))) return;
  }
}

// Reads one field's value; a container is refused and consumed.
template <typename R>
std::string pull_field(JsonPull& p, const FieldMember<R>& member, R& out) {
  JsonPull::Value fv;
  if (!p.value(fv)) return {};
  // The common well-formed values are stored directly; all others go
  // through the full rules and their error texts.
  switch (fv.kind) {
    case JsonKind::Integer:
      if (fv.flag) break;
      if (auto* m = std::get_if<uint64_t R::*>(&member)) {
        out.**m = fv.magnitude;
        return {};
      }
      if (auto* m = std::get_if<uint32_t R::*>(&member); m && fv.magnitude <= 0xFFFFFFFFu) {
        out.**m = static_cast<uint32_t>(fv.magnitude);
        return {};
      }
      break;
    case JsonKind::Float:
      if (auto* m = std::get_if<double R::*>(&member)) {
        out.**m = fv.number;
        return {};
      }
      break;
    case JsonKind::Bool:
      if (auto* m = std::get_if<bool R::*>(&member)) {
        out.**m = fv.flag;
        return {};
      }
      break;
    default: break;
  }
  std::string err = read_field(PullView(p, fv), member, out);
  if (is_container(fv.kind)) p.skip_rest(fv.kind, true);
  return err;
}

}  // namespace json_record_detail

// Reads one record from its object or array form into `out` (which holds
// a partly read record after a refusal).
template <typename R, typename Unknown = SkipUnknownMembers>
std::string pull_record(JsonPull& p, const JsonPull::Value& v, const RecordDef<R>& def, R& out,
                        Unknown&& unknown = {}) {
  using namespace json_record_detail;
  const size_t nfields = def.fields.size();
  if (v.kind == JsonKind::Object) {
    uint64_t seen = 0;
    size_t hint = 0;
    std::string_view key;
    size_t key_end = 0;
    for (bool first = true;; first = false) {
      const std::string_view expected = hint < nfields ? def.fields[def.sorted[hint]].key : std::string_view();
      const int r = p.next_member(first, expected, key, key_end);
      if (r < 0) return {};
      if (r == 0) break;
      const size_t idx = r == 2 ? def.sorted[hint++] : field_index(def, key, hint);
      if (idx == nfields) {
        if (!unknown(key, p)) return {};
        continue;
      }
      const uint64_t bit = uint64_t{1} << idx;
      if (seen & bit) {
        std::string err = "duplicate field `" + std::string(key) + "`" + p.where(key_end);
        if (p.skip_value()) finish_record_object(p, def, unknown, false);
        return err;
      }
      seen |= bit;
      std::string err = pull_field(p, def.fields[idx].member, out);
      if (!err.empty()) {
        finish_record_object(p, def, unknown, false);
        return err;
      }
    }
    for (size_t i = 0; i < nfields; ++i) {
      if (!(seen & (uint64_t{1} << i))) return "missing field `" + std::string(def.fields[i].key) + "`" + p.where(p.pos());
    }
    return {};
  }
  if (v.kind == JsonKind::Array) {
    size_t i = 0;
    for (bool first = true;; first = false) {
      const int r = p.next_element(first);
      if (r < 0) return {};
      if (r == 0) break;
      if (i >= nfields) {
        // The text gives the array's whole length, so count the rest.
        const size_t at = p.pos();
        size_t count = i;
        do {
          if (!p.skip_value()) return {};
          ++count;
        } while (p.next_element(false) > 0);
        return "invalid length " + std::to_string(count) + ", expected fewer elements in array" + p.where(at + 1);
      }
      std::string err = pull_field(p, def.fields[i].member, out);
      ++i;
      if (!err.empty()) {
        p.skip_rest(JsonKind::Array);
        return err;
      }
    }
    if (i < nfields) {
      return "invalid length " + std::to_string(i) + ", expected " + std::string(def.texts.length_text) + p.where(p.pos());
    }
    return {};
  }
  return invalid_type(PullView(p, v), def.texts.struct_text);
}

// Reads a JSON array of records, in order, appending to `out`.
template <typename R>
std::string pull_record_list(JsonPull& p, const JsonPull::Value& v, const RecordDef<R>& def, std::vector<R>& out) {
  if (v.kind != JsonKind::Array) {
    std::string err = invalid_type(PullView(p, v), "a sequence");
    if (is_container(v.kind)) p.skip_rest(v.kind, true);
    return err;
  }
  for (bool first = true;; first = false) {
    const int r = p.next_element(first);
    if (r <= 0) return {};
    JsonPull::Value ev;
    if (!p.value(ev)) return {};
    std::string err = pull_record(p, ev, def, out.emplace_back());
    if (!err.empty()) {
      p.skip_rest(JsonKind::Array);
      return err;
    }
  }
}

// Sees the entries of a keyed object as they are read; the default sees
// nothing. An observer has: entry_begin(key) for an entry whose value is
// an object, member(key, p) for each of its members that no field takes
// (it must consume the value), entry_end(); and it keeps seeing them after
// a refusal, until the object ends.
struct NoEntryObserver {
  static constexpr bool kActive = false;
  void entry_begin(std::string_view) {}
  bool member(std::string_view, JsonPull& p) { return p.skip_value(); }
  void entry_end() {}
};

// Reads a JSON object keyed by decimal ids into `out`. A later member
// with the same number replaces the earlier one.
template <typename R, typename Observer = NoEntryObserver>
std::string pull_record_map(JsonPull& p, const JsonPull::Value& v, const RecordDef<R>& def,
                            std::unordered_map<uint32_t, R>& out, Observer&& observer = {}) {
  using Obs = std::remove_reference_t<Observer>;
  if (v.kind != JsonKind::Object) {
    std::string err = invalid_type(PullView(p, v), "a map");
    if (is_container(v.kind)) p.skip_rest(v.kind, true);
    return err;
  }
  auto unknown = [&](std::string_view key, JsonPull& pp) { return observer.member(key, pp); };
  std::string err;
  std::string_view key;
  size_t key_end = 0;
  for (bool first = true;; first = false) {
    const int r = p.next_member(first, key, key_end);
    if (r <= 0) return err;
    if (err.empty()) {
      uint32_t id = 0;
      if (parse_map_key_u32(key, id)) {
        JsonPull::Value ev;
        if (!p.value(ev)) return err;
        const bool observed = Obs::kActive && ev.kind == JsonKind::Object;
        if (observed) observer.entry_begin(key);
        err = pull_record(p, ev, def, out[id], unknown);
        if (observed) observer.entry_end();
        continue;
      }
      std::string quoted;
      append_json_string(quoted, key);
      err = "invalid value: string " + quoted + ", expected u32" + p.where(key_end);
    }
    // Refused already: the rest is only walked for the observer.
    if constexpr (Obs::kActive) {
      const std::string name(key);
      JsonPull::Value ev;
      if (!p.value(ev)) return err;
      if (ev.kind == JsonKind::Object) {
        observer.entry_begin(name);
        json_record_detail::finish_record_object(p, def, unknown, true);
        observer.entry_end();
      } else if (ev.kind == JsonKind::Array) {
        p.skip_rest(ev.kind, true);
      }
    } else {
      if (!p.skip_value()) return err;
    }
  }
}

}  // namespace tessorim
