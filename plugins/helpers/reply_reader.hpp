// Typed reading of a helper's JSON reply on top of the strict JSON reader:
// records in object or array form, strings, numbers, booleans, and the
// error texts that name what was found, what was expected and where.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/helper_replies.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_view.hpp"

namespace tessorim::reply {

template <typename T>
using Read = Result<T, std::string>;

// Reads the text as one JSON document (white space around it allowed).
Read<JsonDoc> parse(std::string_view text);

// One field of a record, in declaration order.
struct FieldSpec {
  std::string_view key;
  bool required;
};

// The value of every field of a record given as an object (members the
// record does not name are skipped) or as an array of its fields in
// order; none for an absent optional field. A missing required field, a
// repeated key, a too short or too long array, or another JSON type is an
// error.
Read<std::vector<std::optional<DocView>>> record_fields(const DocView& value, const RecordTexts& texts,
                                                        std::span<const FieldSpec> fields);

// The members of an object, in document order; another JSON type is an
// error ("a map").
Read<std::vector<std::pair<std::string_view, DocView>>> map_members(const DocView& value);
// The elements of an array; another JSON type is an error ("a sequence").
Read<std::vector<DocView>> sequence(const DocView& value);

// Stores a JSON string in `out`; returns the error text when the value is
// not a string.
std::optional<std::string> string(const DocView& value, std::string& out);
// A JSON string, or none for null or an absent field.
Read<std::optional<std::string>> optional_string(const std::optional<DocView>& value);
// A JSON boolean; `fallback` for an absent field.
Read<bool> boolean(const std::optional<DocView>& value, bool fallback = false);
// Any JSON number as a double, or none for null or an absent field.
Read<std::optional<double>> optional_number(const std::optional<DocView>& value);
// An array of exactly two strings.
Read<std::pair<std::string, std::string>> string_pair(const DocView& value);

// The first `max_bytes` bytes of valid UTF-8 text, cut back to a
// character start.
std::string quote_output(std::string_view text, size_t max_bytes = 200);

}  // namespace tessorim::reply
