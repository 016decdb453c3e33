// Two read-only views of a JSON value with one interface, so the record
// readers are written once: DomView over an nlohmann::json value (no
// positions) and DocView over a strictly parsed JsonDoc (errors end with
// " at line L column C").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/json_reader.hpp"

namespace tessorim {

class DomView {
 public:
  explicit DomView(const nlohmann::json& j) : j_(&j) {}

  JsonKind kind() const {
    using T = nlohmann::json::value_t;
    switch (j_->type()) {
      case T::boolean: return JsonKind::Bool;
      case T::number_integer:
      case T::number_unsigned: return JsonKind::Integer;
      case T::number_float: return JsonKind::Float;
      case T::string: return JsonKind::String;
      case T::array: return JsonKind::Array;
      case T::object: return JsonKind::Object;
      default: return JsonKind::Null;
    }
  }
  bool boolean() const { return j_->get<bool>(); }
  bool negative() const { return j_->is_number_integer() && !j_->is_number_unsigned() && j_->get<int64_t>() < 0; }
  uint64_t magnitude() const {
    if (j_->is_number_unsigned()) return j_->get<uint64_t>();
    int64_t v = j_->get<int64_t>();
    return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  }
  double number() const { return j_->get<double>(); }
  std::string_view text() const { return j_->get_ref<const std::string&>(); }
  size_t size() const { return j_->size(); }

  // f(DomView) -> bool; false stops the walk, and each_element returns false.
  template <typename F>
  bool each_element(F&& f) const {
    for (const auto& item : *j_) {
      if (!f(DomView(item))) return false;
    }
    return true;
  }
  // f(std::string_view key, DomView value) -> bool.
  template <typename F>
  bool each_member(F&& f) const {
    for (auto it = j_->begin(); it != j_->end(); ++it) {
      if (!f(std::string_view(it.key()), DomView(it.value()))) return false;
    }
    return true;
  }

  // Positions: a value of a JSON value has none.
  std::string at_value() const { return {}; }
  std::string at_start() const { return {}; }
  std::string at_end() const { return {}; }
  std::string at_key() const { return {}; }

  const nlohmann::json& json() const { return *j_; }

 private:
  const nlohmann::json* j_;
};

class DocView {
 public:
  DocView(const JsonDoc& doc, const JsonNode& node) : doc_(&doc), n_(&node) {}
  explicit DocView(const JsonDoc& doc) : DocView(doc, doc.root()) {}

  JsonKind kind() const { return n_->kind; }
  bool boolean() const { return n_->flag; }
  bool negative() const { return n_->flag; }
  uint64_t magnitude() const { return n_->magnitude; }
  double number() const {
    if (n_->kind == JsonKind::Integer) {
      double d = static_cast<double>(n_->magnitude);
      return n_->flag ? -d : d;
    }
    return n_->number;
  }
  std::string_view text() const { return doc_->text(*n_); }
  size_t size() const { return n_->count; }

  template <typename F>
  bool each_element(F&& f) const {
    for (const JsonNode* c = doc_->first_child(*n_); c; c = doc_->next_sibling(*c)) {
      if (!f(DocView(*doc_, *c))) return false;
    }
    return true;
  }
  template <typename F>
  bool each_member(F&& f) const {
    for (const JsonNode* c = doc_->first_child(*n_); c; c = doc_->next_sibling(*c)) {
      if (!f(doc_->key(*c), DocView(*doc_, *c))) return false;
    }
    return true;
  }

  // Where a type error in this value is noticed: after a scalar, at the
  // opening bracket of a container.
  std::string at_value() const {
    bool container = n_->kind == JsonKind::Array || n_->kind == JsonKind::Object;
    return doc_->where(container ? n_->begin + 1 : n_->end);
  }
  std::string at_start() const { return doc_->where(n_->begin + 1); }
  // After the closing bracket (missing fields, short arrays).
  std::string at_end() const { return doc_->where(n_->end); }
  // After the closing quote of this member's name (duplicate fields).
  std::string at_key() const { return doc_->where(n_->key_end); }

  const JsonNode& node() const { return *n_; }
  const JsonDoc& doc() const { return *doc_; }

 private:
  const JsonDoc* doc_;
  const JsonNode* n_;
};

}  // namespace tessorim
