/*
 * Turns parsed JSON values into typed results or an error text that says where in the document the
 * trouble lies. A caller parses the text first, then takes the value apart with record_fields,
 * map_members or sequence, and last reads the single values with the scalar readers. record_fields
 * leaves an absent optional field as an empty slot, which the scalar readers turn into none or a
 * fallback. No state is kept between calls.
 */
#include "plugins/helpers/reply_reader.hpp"

#include "core/json/json_record.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim::reply {

namespace {

// For an array that is too short, so the position is its end, where the next element was expected.
std::string length_error(const DocView& array, size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected) + array.at_end();
}

// For an array that is too long: the text gives the full length but the position of the first
// surplus element. Five elements for three fields read "invalid length 5" at the start of the
// fourth.
std::string extra_element_error(const DocView& array, const DocView& extra) {
  return "invalid length " + std::to_string(array.size()) + ", expected fewer elements in array" + extra.at_start();
}

// Collects the elements so callers can index them; the callback returns true to go on to the next
// one.
std::vector<DocView> elements_of(const DocView& array) {
  std::vector<DocView> out;
  out.reserve(array.size());
  array.each_element([&](const DocView& e) {
    out.push_back(e);
    return true;
  });
  return out;
}

}  // namespace

Read<JsonDoc> parse(std::string_view text) { return JsonDoc::parse(text); }

Read<std::vector<std::optional<DocView>>> record_fields(const DocView& value, const RecordTexts& texts,
                                                        std::span<const FieldSpec> fields) {
  // One slot per field, in the order of `fields`; callers index the result by that order.
  std::vector<std::optional<DocView>> found(fields.size());
  if (value.kind() == JsonKind::Array) {
    const auto elements = elements_of(value);
    for (size_t i = 0; i < fields.size(); ++i) {
      // Elements match fields by position, so only trailing fields can be left out, and the first
      // required one past the end is the error.
      if (i < elements.size()) {
        found[i] = elements[i];
      } else if (fields[i].required) {
        return length_error(value, elements.size(), texts.length_text);
      }
    }
    if (elements.size() > fields.size()) return extra_element_error(value, elements[fields.size()]);
    return found;
  }
  if (value.kind() != JsonKind::Object) return invalid_type(value, texts.struct_text);
  std::string err;
  value.each_member([&](std::string_view key, const DocView& member) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (key != fields[i].key) continue;
      // The slot is filled even when the member is null, so a null followed by a value for the
      // same key still counts as a repeat. Returning false ends the walk, and `err` carries the
      // text out of the callback.
      if (found[i]) {
        err = "duplicate field `" + std::string(key) + "`" + member.at_key();
        return false;
      }
      found[i] = member;
    }
    return true;
  });
  if (!err.empty()) return err;
  // Runs after the walk because members may come in any order; a repeated key is therefore
  // reported before a missing one.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!found[i] && fields[i].required)
      return "missing field `" + std::string(fields[i].key) + "`" + value.at_end();
  }
  return found;
}

Read<std::vector<std::pair<std::string_view, DocView>>> map_members(const DocView& value) {
  if (value.kind() != JsonKind::Object) return invalid_type(value, "a map");
  std::vector<std::pair<std::string_view, DocView>> out;
  out.reserve(value.size());
  value.each_member([&](std::string_view key, const DocView& member) {
    out.emplace_back(key, member);
    return true;
  });
  return out;
}

Read<std::vector<DocView>> sequence(const DocView& value) {
  if (value.kind() != JsonKind::Array) return invalid_type(value, "a sequence");
  return elements_of(value);
}

// The result is reversed from the usual sense: nullopt means success and a text means failure.
std::optional<std::string> string(const DocView& value, std::string& out) {
  std::string err = read_json_string(value, out);
  if (err.empty()) return std::nullopt;
  return err;
}

Read<std::optional<std::string>> optional_string(const std::optional<DocView>& value) {
  if (!value || value->kind() == JsonKind::Null) return std::optional<std::string>();
  std::string out;
  if (auto err = string(*value, out)) return *err;
  return std::optional<std::string>(std::move(out));
}

Read<bool> boolean(const std::optional<DocView>& value, bool fallback) {
  // Only an absent field takes the fallback. A null is a present value and goes to read_json_bool,
  // unlike in the optional_ readers, which treat it as none.
  if (!value) return fallback;
  bool out = false;
  std::string err = read_json_bool(*value, out);
  if (!err.empty()) return err;
  return out;
}

Read<std::optional<double>> optional_number(const std::optional<DocView>& value) {
  if (!value || value->kind() == JsonKind::Null) return std::optional<double>();
  double out = 0;
  std::string err = read_json_double(*value, out);
  if (!err.empty()) return err;
  return std::optional<double>(out);
}

Read<std::pair<std::string, std::string>> string_pair(const DocView& value) {
  constexpr std::string_view kPair = "a tuple of size 2";
  if (value.kind() != JsonKind::Array) return invalid_type(value, kPair);
  const auto elements = elements_of(value);
  // Both lengths are checked before either string is read, so ["a"] gives "invalid length 1,
  // expected a tuple of size 2" whatever its element is.
  if (elements.size() < 2) return length_error(value, elements.size(), kPair);
  if (elements.size() > 2) return extra_element_error(value, elements[2]);
  std::pair<std::string, std::string> pair;
  if (auto err = string(elements[0], pair.first)) return *err;
  if (auto err = string(elements[1], pair.second)) return *err;
  return pair;
}

std::string quote_output(std::string_view text, size_t max_bytes) {
  return std::string(utf8_truncate_bytes(text, max_bytes));
}

}  // namespace tessorim::reply
