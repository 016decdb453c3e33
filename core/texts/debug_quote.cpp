/*
 * Renders text and JSON values in a diagnostic form that shows types and makes control bytes
 * visible. The JSON printer walks the value recursively and passes strings and object keys through
 * the quoting function, so quotes inside them cannot be mistaken for the end of the string.
 */
#include "core/texts/debug_quote.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/texts/numbers.hpp"

namespace tessorim {

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string json_value_debug(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:  // never produced by the parser
      return "Null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "Bool(true)" : "Bool(false)";
    case nlohmann::json::value_t::number_integer:
      return "Number(" + std::to_string(value.get<int64_t>()) + ")";
    // Read as uint64_t so that numbers above the int64_t maximum keep their value.
    case nlohmann::json::value_t::number_unsigned:
      return "Number(" + std::to_string(value.get<uint64_t>()) + ")";
    case nlohmann::json::value_t::number_float:
      return "Number(" + format_float_json(value.get<double>()) + ")";
    case nlohmann::json::value_t::string:
      return "String(" + quote_debug(value.get_ref<const std::string&>()) + ")";
    case nlohmann::json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        // Cleared after the first item, so separators stand only between items and an empty array
        // prints as "Array []".
        first = false;
        out += json_value_debug(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote_debug(key) + ": " + json_value_debug(item);
      }
      return out + "}";
    }
  }
  // Every listed type returns inside the switch, so this covers only a type value outside them.
  return "Null";
}

}  // namespace tessorim
