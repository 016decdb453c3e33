/*
 * Writes JSON values as compact text by appending to a std::string. json_dump starts an empty
 * string and passes it to dump_into, which recurses through arrays and objects and sends scalars
 * to the append functions. Those can also be called directly to build the same text without a JSON
 * tree. Numbers are formatted in small stack buffers first, and nothing but the output string
 * carries over from one step to the next.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "core/texts.hpp"

namespace tessorim {

// The nullptr becomes a JSON null, so callers can store the result in a tree without checking for
// NaN or infinity first.
nlohmann::json json_number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// Gathers bytes that need no escape into runs and appends each run at once; run moves past every
// escaped byte, so that byte is not copied again.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the current unescaped run
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  double magnitude = std::fabs(value);
  // Fast path for the plain range: the shortest fixed form that reads
  // back is exactly the plain form, with ".0" added to whole values.
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    // Ample for this range: a sign, "0.", four zeros and 17 digits come to 24 characters.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    out += s;
    // Keeps the value a float for readers: 12.0 is formatted as "12" and ends up as "12.0".
    if (s.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // Takes finite values outside the plain range, zero among them, as it lies below 1e-5.
  out += format_float_json(value);
}

// A uint64_t has at most 20 digits, so to_chars cannot run out of room and its error code needs no
// check.
void append_json_u64(std::string& out, uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// The longest case, -9223372036854775808, is 20 characters with its sign.
void append_json_i64(std::string& out, int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

namespace {

// Serves both json and ordered_json, whose value_t is the same enum. Separators go before every
// element but the first, so empty containers come out as "[]" and "{}" without a special case.
template <typename Json>
void dump_into(std::string& out, const Json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return;
    case json::value_t::boolean:
      append_json_bool(out, value.template get<bool>());
      return;
    case json::value_t::number_integer:
      append_json_i64(out, value.template get<int64_t>());
      return;
    case json::value_t::number_unsigned:
      append_json_u64(out, value.template get<uint64_t>());
      return;
    case json::value_t::number_float:
      append_json_double(out, value.template get<double>());
      return;
    case json::value_t::string:
      append_json_string(out, value.template get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        dump_into(out, item);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        dump_into(out, it.value());
      }
      out += '}';
      return;
    }
    case json::value_t::binary:
      // Binary values never come from JSON text; write them as null
      // rather than inventing a form.
      out += "null";
      return;
  }
}

}  // namespace

std::string json_dump(const nlohmann::json& value) {
  std::string out;
  dump_into(out, value);
  return out;
}

// Members keep their insertion order here, because dump_into follows the container's iteration
// order and does not sort.
std::string json_dump(const nlohmann::ordered_json& value) {
  std::string out;
  dump_into(out, value);
  return out;
}

}  // namespace tessorim
